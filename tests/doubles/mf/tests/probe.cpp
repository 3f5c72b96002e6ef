// A Media Foundation client of the installed double in a process of its own kind: what it
// lists, where COM finds each class in this registry view, and a few pictures through each
// class into FOLDER\<class>.264 (the moving test pictures of seeds 1 to 5), for the tests to
// decode. The x86_64 one is the double's only 64-bit client in the tests.
//   mfdouble_probe.exe FOLDER
// Prints one line per fact; exits 0 when every class that is registered encoded.
#include <objbase.h>
#include <stdio.h>

#include <string>

#include "mf_client.h"
#include "support/pictures.h"

namespace {

int encode(int cls, const std::string &folder) {
    mfclient::Settings settings;
    settings.width = 96;
    settings.height = 64;
    settings.gop = 3;
    settings.input = cls == mfclient::kHardware ? MFVideoFormat_NV12 : MFVideoFormat_I420;
    mfclient::Encoder encoder(cls);
    std::string error = encoder.open(settings);
    std::string stream, kinds;
    for (int i = 0; error.empty() && i < 5; ++i) {
        const auto picture = lossless_test::make_picture(settings.width, settings.height,
                                                         lossless_test::Content::Gradient, uint32_t(i + 1));
        mfclient::Packet packet;
        error = encoder.push(picture, LONGLONG(i) * 400000, &packet);
        stream.append(packet.bytes.begin(), packet.bytes.end());
        kinds += packet.cleanPoint ? 'R' : 'P';
    }
    const std::string closing = encoder.close();
    if (error.empty()) error = closing;
    if (!error.empty()) {
        printf("error %s %s\n", mfclient::class_name(cls), error.c_str());
        return 1;
    }
    const std::string path = folder + "\\" + mfclient::class_name(cls) + ".264";
    FILE *file = fopen(path.c_str(), "wb");
    if (!file || fwrite(stream.data(), 1, stream.size(), file) != stream.size()) {
        printf("error %s cannot write %s\n", mfclient::class_name(cls), path.c_str());
        if (file) fclose(file);
        return 1;
    }
    fclose(file);
    printf("encoded %s %s\n", mfclient::class_name(cls), kinds.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: mfdouble_probe.exe FOLDER\n");
        return 2;
    }
    printf("bits %d\n", int(sizeof(void *) * 8));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int status = 0;
    {
        mfclient::Startup startup;
        if (FAILED(startup.result())) {
            printf("error MFStartup %s\n", mfclient::hresult_text(startup.result()).c_str());
            return 1;
        }
        HRESULT hr = S_OK;
        const UINT32 all = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_SYNCMFT;
        for (const auto &listed : mfclient::enumerate(all, MFVideoFormat_NV12, &hr))
            printf("listed %s %u\n", listed.clsid.c_str(), listed.flags);
        if (FAILED(hr)) printf("error MFTEnumEx %s\n", mfclient::hresult_text(hr).c_str());
        for (int cls : {mfclient::kHardware, mfclient::kSoftware}) {
            const std::string path = mfclient::server_path(cls);
            printf("server %s %s machine=0x%X\n", mfclient::class_name(cls), path.empty() ? "-" : path.c_str(),
                   path.empty() ? 0 : mfclient::machine_of(path));
            if (!path.empty()) status |= encode(cls, argv[1]);
        }
    }
    CoUninitialize();
    fflush(stdout);
    return status;
}
