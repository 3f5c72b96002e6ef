#include "checks.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/media.h"
#include "support/os.h"
#include "support/pictures.h"

namespace mfdouble_test {

Picture test_picture(int width, int height, int index) {
    return lossless_test::make_picture(width, height, lossless_test::Content::Gradient, uint32_t(index + 1));
}

std::string Encoded::stream() const {
    std::string bytes;
    for (const auto &packet : packets) bytes.append(packet.bytes.begin(), packet.bytes.end());
    return bytes;
}

Encoded encode(int cls, const mfclient::Settings &settings, int count, const std::vector<int> &forceAt) {
    Encoded result;
    mfclient::Encoder encoder(cls);
    result.error = encoder.open(settings);
    for (int i = 0; result.error.empty() && i < count; ++i) {
        result.pictures.push_back(test_picture(settings.width, settings.height, i));
        mfclient::Packet packet;
        const bool force = std::find(forceAt.begin(), forceAt.end(), i) != forceAt.end();
        result.error = encoder.push(result.pictures.back(), 1000 + LONGLONG(i) * 400000, &packet, force);
        if (!result.error.empty()) result.error = "picture " + std::to_string(i) + ": " + result.error;
        result.kinds += packet.cleanPoint ? 'R' : 'P';
        result.packets.push_back(packet);
        result.mftSamples = result.mftSamples || encoder.held_sample() != nullptr;
    }
    result.streamChanges = encoder.stream_changes();
    const std::string closing = encoder.close();
    if (result.error.empty()) result.error = closing;
    return result;
}

testing::AssertionResult decodes_to(const std::string &stream, const std::vector<Picture> &pictures, int width,
                                    int height, const std::string &name) {
    const std::string folder = media::scratch_folder(name);
    const std::string path = folder + "/stream.264";
    std::ofstream(path, std::ios::binary).write(stream.data(), std::streamsize(stream.size()));
    const media::Decoded decoded = media::decode_with_ffmpeg(path);
    if (!decoded.ok) return testing::AssertionFailure() << "ffmpeg: " << decoded.error;
    if (!decoded.error.empty()) return testing::AssertionFailure() << "ffmpeg said: " << decoded.error;
    if (decoded.width != width || decoded.height != height)
        return testing::AssertionFailure() << "decoded " << decoded.width << "x" << decoded.height;
    if (decoded.pictures.size() != pictures.size())
        return testing::AssertionFailure() << decoded.pictures.size() << " pictures decoded of " << pictures.size();
    for (size_t i = 0; i < pictures.size(); ++i)
        if (decoded.pictures[i] != pictures[i]) return testing::AssertionFailure() << "picture " << i << " differs";
    return testing::AssertionSuccess();
}

ProbeRun run_probe(const std::string &probe, const std::string &name) {
    ProbeRun run;
    run.name = name;
    run.folder = media::scratch_folder(name);
    const std::string reportPath = run.folder + "/report.txt";
    const std::string outputPath = run.folder + "/output.txt";
    run.status = os::run_child(os::local_path(probe), "\"" + run.folder + "\"", run.folder, "VELOSTRA_MFDOUBLE_REPORT",
                               reportPath, outputPath);
    std::stringstream output, report;
    output << std::ifstream(outputPath).rdbuf();
    report << std::ifstream(reportPath).rdbuf();
    run.output = output.str();
    run.report = report.str();
    return run;
}

void expect_probe_encoded(const ProbeRun &run) {
    EXPECT_EQ(run.status, 0) << run.output;
    // gop 3 over five pictures.
    EXPECT_TRUE(contains(run.output, "encoded hardware RPPRP\n")) << run.output;
    EXPECT_TRUE(contains(run.output, "encoded software RPPRP\n")) << run.output;
    std::vector<Picture> pictures;
    for (int i = 0; i < 5; ++i) pictures.push_back(test_picture(96, 64, i));
    for (const char *cls : {"hardware", "software"}) {
        std::stringstream stream;
        stream << std::ifstream(run.folder + "/" + cls + ".264", std::ios::binary).rdbuf();
        EXPECT_TRUE(decodes_to(stream.str(), pictures, 96, 64, run.name + "-decode-" + cls)) << cls;
    }
    // One block, as the DLL unloaded at the probe's end: nothing alive, no violation.
    EXPECT_TRUE(contains(run.report, "live transforms 0\nlive samples 0\ncreated hardware 1\ncreated software 1\n"))
        << run.report;
    EXPECT_TRUE(contains(run.report, "\nviolation\nend\n")) << run.report;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(tolower(c)); });
    return text;
}

}  // namespace mfdouble_test
