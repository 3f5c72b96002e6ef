// velostra-check: what its parts share.
#pragma once

#include <string>

namespace check {

// What each kernel folder's run encodes.
struct RunSettings {
    int width = 1920, height = 1080;
    int pictures = 60;
    int rate = 25;          // pictures per second
    int keyInterval = 25;   // pictures: gop_size, one second at the rate
    int bitRate = 4000000;  // bit/s
    bool pcm = false;       // the stream is I_PCM: compare its samples with the pictures
};

// One line to standard output, flushed at once: a parent reads what a crashed child wrote.
void print_line(const std::string &line);

// The child's work: one kernel folder (folder_run.cpp), the machine's facts (facts_win32.cpp).
int run_folder(const RunSettings &settings);
int run_facts();

}  // namespace check
