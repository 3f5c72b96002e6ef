// What the bridge and its helper need of the operating system, behind one header:
// channel_win32.cpp (an unnamed section and events the helper copies from its host, nothing
// inheritable, a job that ends the helpers with the host) and channel_posix.cpp (a sealed memfd, a socket
// pair, a pidfd) implement it, chosen by the build.
#pragma once

#include <stdint.h>

#include <string>

#include "protocol.h"

namespace bridge::os {

// A view of the shared section. handle is the platform's (a HANDLE or a descriptor).
struct Section {
    uint8_t *data = nullptr;
    uint32_t size = 0;
    intptr_t handle = -1;
};

// Gives up a view once the section has a successor: natively both views share one
// descriptor, which stays open; on Win32 the old section's handle is closed too.
void retire_section(Section *old, const Section &successor);
// Microseconds on a monotonic clock.
int64_t monotonic_us();

// The bridge's side ------------------------------------------------------------------------

// A new zero-filled section of `size` bytes, mapped.
bool create_section(uint32_t size, Section *section, std::string *why);
void close_section(Section *section);

// The helper program's full path, beside the library this code is in; empty with the reason
// in why when that library's own path cannot be had.
std::string helper_path(std::string *why);
// The folder the bridge library lies in, ending in a separator.
std::string library_dir(std::string *why);
// A kernel library's file name on this platform ("Brennic.dll", "libBrennic.so").
std::string library_file_name(const char *name);
extern const char kSeparator;

enum class Wait { Signalled, Ended, TimedOut };

// One helper process, from its start to its end.
class Helper {
public:
    Helper() = default;
    ~Helper();
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    // Starts `program` by its full path with the section and a signal in each direction as
    // the only handles it gets; args follow them on its command line.
    bool start(const std::string &program, const std::string &contract, const std::string &role,
               const std::string &kernelPath, const Section &section, std::string *why);
    bool started() const;
    // A grown section for the helper: on Win32 a new section whose handle goes into the
    // helper's process (its value in *peerHandle); natively the same memfd made larger.
    bool grow(const Section &current, uint32_t size, Section *grown, uint64_t *peerHandle, std::string *why);
    // Wakes the helper.
    void signal();
    // Whether its process is still there (a look, no wait).
    bool running();
    // Waits at most `milliseconds` for the helper's signal, watching its process.
    Wait wait(int milliseconds);
    // Ends the helper: waits up to `milliseconds` for it to leave on its own (its signal
    // channel closed first), then kills it. How it ended, in words ("exited with 0").
    std::string finish(int milliseconds);
    // Kills it at once and collects it; how it ended.
    std::string kill();

private:
    struct State;
    State *state_ = nullptr;
};

// One line on the debugger output channel (natively: to a listening host, else nobody).
void debug_line(const std::string &text);

// The helper's side --------------------------------------------------------------------------

// What the helper was started with.
struct Attachment {
    std::string contract;
    std::string role;
    std::string kernelPath;
    Section section;
};
// Reads the command line and takes over the inherited handles; false with the reason.
bool attach(int argc, char **argv, Attachment *attachment, std::string *why);
// Maps the section the bridge grew (Resize); false when it is not there at that size.
bool map_grown(const Section &current, uint64_t peerHandle, uint32_t size, Section *grown, std::string *why);
// Wakes the bridge.
void signal_bridge();
// Whether the bridge's side has gone (a look, no wait).
bool bridge_gone();
// Blocks until the bridge signals; false when the bridge has gone.
bool wait_for_bridge();

// Hands each debugger line the hosted kernel writes to `sink` (kernel_lines_win32.cpp,
// kernel_lines_posix.cpp: in the helper alone, which answers the listener's name natively).
void listen_to_kernel(void (*sink)(const char *line));

// A kernel library loaded by full path, and its entry points.
void *load_kernel(const std::string &path, std::string *why);
void *kernel_symbol(void *library, const char *name);

}  // namespace bridge::os
