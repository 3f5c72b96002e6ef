// Processes a test starts and ends from outside, as the system ends a host: on Windows by
// TerminateProcess, natively by SIGKILL. A started program's standard output is read line by
// line within a bound; a process named by its id is watched from the moment it is named (a
// handle, a pidfd), so that its id cannot come to name another. Both kill what is still
// running when they go, so a failed test leaves nothing behind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bridgetest {

class Started {
public:
    // Starts exe (a full path) in its own folder, with this process's environment; on
    // Windows `inAJob` puts it in a job of its own first, as a host's launcher may.
    explicit Started(const std::string &exe, bool inAJob = false);
    ~Started();
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    bool started() const { return state_ != nullptr; }
    bool running();

    // Its output's lines up to and with the one equal to `last`; false when it ended or
    // the bound passed before that line.
    bool read_until(const std::string &last, std::chrono::milliseconds bound, std::vector<std::string> *lines);
    // Ends it at once and waits for it to be gone; false when it would not end.
    bool end();

private:
    struct State;
    State *state_ = nullptr;
};

// Moves the whole lines at the front of `pending` into `lines`, each without its line end;
// true once one equals `last` (the lines after it stay pending).
bool take_lines(std::string *pending, const std::string &last, std::vector<std::string> *lines);

class Watched {
public:
    explicit Watched(int id);
    ~Watched();
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;
    bool watched() const { return handle_ != -1; }

    // Whether it has ended by `deadline`.
    bool ended_by(std::chrono::steady_clock::time_point deadline);

private:
    long long handle_ = -1;
};

// Whether the system ends a host's helpers with it whatever they do (Windows: the job);
// natively a helper leaves when it sees its host go.
extern const bool kTheSystemEndsHelpersWithTheirHost;

// How the bridge's line says a helper ended whose kernel wrote through a null pointer.
extern const char *const kCrashEnding;

// How the bridge's line ends when the helper is (0) missing, (1) a text, (2) a library,
// (3) built for another machine, (4) the other Windows architecture's: one of these.
std::vector<std::string> start_failure_endings(int which);

}  // namespace bridgetest
