#include "nvenc_bridge_fixture.h"

#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/kernels.h"
#include "support/os.h"

namespace nvenc_bridge {

int probe(KernelLibrary kind) {
    rig::Module &module = rig::registered_module();
    return kind == KernelLibrary::Cuda ? module.cuda_encode_support() : module.nvenc_encode_support();
}

rig::Layout pair_in(const std::string &dir) {
    return {.cuda = rig::file(dir + rig::kernel_file_name(KernelLibrary::Cuda)),
            .nvenc = rig::file(dir + rig::kernel_file_name(KernelLibrary::Nvenc))};
}

rig::Layout bridged() {
    const std::string dir = BRIDGE_PAIR_DIR;
    rig::Layout layout = pair_in(dir);
    const std::string helper = os::executable_file_name("velostra-bridge-helper");
    layout.files.push_back({dir + helper, helper});
    for (KernelLibrary kind : test::kKernels)
        layout.files.push_back({HOSTED_PAIR_DIR + rig::kernel_file_name(kind), "x64/" + rig::kernel_file_name(kind)});
    return layout;
}

std::unique_ptr<test::HostEncoder> host_encoder(KernelLibrary kind) {
    return std::make_unique<test::HostEncoder>(test::codec_name(kind), kWidth, kHeight, 1 << 18);
}

void encode_into(test::HostEncoder &encoder, int first, int count, Encoded *run) {
    for (int i = first; i < first + count && run->problem.empty(); ++i) {
        media::Picture picture = media::moving_pattern(kWidth, kHeight, i);
        memcpy(encoder.picture(), picture.data(), picture.size());
        const int size = encoder.encode(i);
        if (size <= 0) {
            run->problem = "picture " + std::to_string(i) + " gave " + std::to_string(size);
            return;
        }
        run->stream.insert(run->stream.end(), encoder.output(), encoder.output() + size);
        run->pushed.push_back(std::move(picture));
    }
}

std::string scratch(const std::string &name) {
    return media::scratch_folder(name + "-" + std::to_string(os::process_id()));
}

std::string decode_mismatch(const Encoded &run, const std::string &name) {
    if (!run.problem.empty()) return run.problem;
    const std::string folder = scratch(name);
    const std::string path = folder + "/stream.264";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(run.stream.data()),
                                                std::streamsize(run.stream.size()));
    const media::Decoded decoded = media::decode_with_ffmpeg(path);
    std::string mismatch;
    if (!decoded.ok || !decoded.error.empty()) {
        mismatch = "ffmpeg: " + decoded.error;
    } else if (decoded.width != kWidth || decoded.height != kHeight) {
        mismatch = "decodes at " + std::to_string(decoded.width) + "x" + std::to_string(decoded.height);
    } else if (decoded.pictures.size() != run.pushed.size()) {
        mismatch = std::to_string(decoded.pictures.size()) + " pictures decoded of " + std::to_string(run.pushed.size());
    } else {
        for (size_t i = 0; i < run.pushed.size() && mismatch.empty(); ++i)
            if (decoded.pictures[i] != run.pushed[i]) mismatch = "picture " + std::to_string(i) + " decodes to other bytes";
    }
    if (mismatch.empty()) std::filesystem::remove_all(folder);
    return mismatch;
}

Leftovers read_leftovers(const std::string &reportFile) {
    Leftovers found;
    std::ifstream in(reportFile);
    std::string line, library;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word, name;
        int count = 0;
        words >> word;
        if (word == "library") {
            words >> library;
        } else if (word == "end") {
            ++found.blocks;
        } else if (word == "live" && words >> name >> count && count != 0) {
            found.text += library + ": " + std::to_string(count) + " " + name + "; ";
        } else if (word == "violation" && line.size() > 10) {
            found.text += library + ": " + line.substr(10) + "; ";
        }
    }
    return found;
}

std::vector<std::string> lines_of(const std::vector<std::string> &lines, const std::string &entry) {
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.rfind(entry + ": ", 0) == 0) found.push_back(line);
    return found;
}

Variable::Variable(const char *name, const std::string &value) : name_(name) { os::set_variable(name, value.c_str()); }
Variable::~Variable() { os::set_variable(name_, nullptr); }

}  // namespace nvenc_bridge
