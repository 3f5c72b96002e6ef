#include "support/kernel_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace test {

Encoding encode(const KernelClient &kernel, const Params &params, int pictures) {
    Encoding result;
    void *encoder = kernel.create();
    if (encoder == nullptr) {
        ADD_FAILURE() << "CreateEncoder returned null";
        return result;
    }
    if (kernel.set_params(encoder, params) == 1) {
        const uint8_t *headers = nullptr;
        int32_t headersSize = 0;
        EXPECT_EQ(kernel.headers(encoder, &headers, &headersSize), 1);
        if (headers != nullptr && headersSize > 0) result.headers.assign(headers, headers + headersSize);
        for (int i = 0; i < pictures; ++i) {
            result.input.push_back(media::moving_pattern(params.width, params.height, i));
            media::Picture staging = result.input.back();
            Packet packet;
            if (kernel.push(encoder, staging.data(), picture_bytes(params), time_stamp(i), &packet) != 1) {
                ADD_FAILURE() << "picture " << i << " was refused";
                break;
            }
            std::fill(staging.begin(), staging.end(), 0);
            if (packet.size <= 0 || packet.data == nullptr) {
                ADD_FAILURE() << "picture " << i << " gave a packet of " << packet.size << " bytes";
                break;
            }
            result.packets.push_back({packet.picType, packet.dts, {packet.data, packet.data + packet.size}});
        }
    } else {
        ADD_FAILURE() << "SetParameter / SetParams refused " << params.width << "x" << params.height;
    }
    kernel.close(encoder);
    return result;
}

void expect_encodes_anew(const KernelClient &kernel, void *encoder, const Params &params) {
    if (kernel.set_params(encoder, params) != 1) {
        ADD_FAILURE() << "the same handle refused " << params.width << "x" << params.height;
        return;
    }
    media::Picture picture = media::moving_pattern(params.width, params.height, 0);
    Packet packet;
    EXPECT_EQ(kernel.push(encoder, picture.data(), picture_bytes(params), 0, &packet), 1);
    EXPECT_GT(packet.size, 0);
    EXPECT_EQ(packet.picType, 1) << "a new stream begins with a key picture";
}

std::string running_test_scratch() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char &c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return media::scratch_folder(name);
}

std::string write_stream(const Encoding &encoding, const std::string &folder, const std::string &name) {
    const std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (const Delivered &packet : encoding.packets)
        out.write(reinterpret_cast<const char *>(packet.bytes.data()), packet.bytes.size());
    return path;
}

}  // namespace test
