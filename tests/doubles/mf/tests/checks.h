// What the double's test programs share: the pictures, a whole encode through one class, a
// stream judged by Debian's ffmpeg against the pictures, and the probe run in a process of
// its own kind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mf_client.h"

namespace mfdouble_test {

using Picture = std::vector<uint8_t>;

// The probe's pictures, and the tests' unless they say otherwise: seeds 1, 2, ...
Picture test_picture(int width, int height, int index);

struct Encoded {
    std::string error;  // "" or the first failure
    std::vector<mfclient::Packet> packets;
    std::vector<Picture> pictures;
    std::string kinds;  // R for a clean point, P for the others
    int streamChanges = 0;
    bool mftSamples = false;  // the MFT made the output samples
    std::string stream() const;
};
// `count` pictures through a new encoder of the class; force-keyed at the indexes given.
Encoded encode(int cls, const mfclient::Settings &settings, int count, const std::vector<int> &forceAt = {});

// The stream decoded by ffmpeg gives back exactly these pictures.
testing::AssertionResult decodes_to(const std::string &stream, const std::vector<Picture> &pictures, int width,
                                    int height, const std::string &name);

struct ProbeRun {
    int status = 0;
    std::string output;  // its standard output and error
    std::string report;  // what VELOSTRA_MFDOUBLE_REPORT received
    std::string folder;
    std::string name;  // of its scratch folder, and the start of its decodes' ones
};
// Runs a probe (a path as CMake wrote it) with VELOSTRA_MFDOUBLE_REPORT in a scratch folder.
ProbeRun run_probe(const std::string &probe, const std::string &name);
// The probe encoded both classes, each as it says, and each stream decodes to its pictures.
void expect_probe_encoded(const ProbeRun &run);

bool contains(const std::string &text, const std::string &part);
std::string lower(std::string text);

}  // namespace mfdouble_test
