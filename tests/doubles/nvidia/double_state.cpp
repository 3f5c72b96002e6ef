#include "double_state.h"

#include <stdlib.h>
#include <string.h>

#include <set>
#include <utility>

namespace nvdouble {

namespace {

bool parse_int(const std::string &text, long long low, long long high, long long *value) {
    if (text.empty() || text.size() > 18) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

bool parse_word(const std::string &word, Options *o) {
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
    long long a = 0, b = 0;
    if (eq == std::string::npos) {
        if (word == "nodevice") return o->noDevice = true;
        if (word == "cheap") return o->cheap = true;
        return false;
    }
    if (key == "formats") {
        if (value != "nv12" && value != "iyuv" && value != "both" && value != "yv12") return false;
        o->nv12 = value == "nv12" || value == "both";
        o->iyuv = value == "iyuv" || value == "both";
        o->yv12 = value == "yv12";
        return true;
    }
    if (key == "devices") {
        if (!parse_int(value, 1, 8, &a)) return false;
        o->devices = int(a);
        return true;
    }
    if (key == "noh264") {
        if (!parse_int(value, 0, 7, &a)) return false;
        o->withoutH264 = int(a);
        return true;
    }
    if (key == "refuse32") {
        if (value != "cuda" && value != "session") return false;
        o->refuse32 = value == "cuda" ? Options::Refuse32::Cuda : Options::Refuse32::Session;
        return true;
    }
    if (key == "api") {
        const size_t dot = value.find('.');
        if (dot == std::string::npos || !parse_int(value.substr(0, dot), 0, 0x0FFFFFFF, &a) ||
            !parse_int(value.substr(dot + 1), 0, 15, &b))
            return false;
        o->apiVersion = uint32_t(a << 4 | b);
        return true;
    }
    if (key == "cap") {
        if (!parse_int(value, 0, 1000, &a)) return false;
        o->sessionCap = int(a);
        return true;
    }
    if (key == "pitch") {
        // Even, so that the chroma planes get a whole half of it.
        if (!parse_int(value, 2, 65536, &a) || a % 2 != 0) return false;
        o->pitchAlignment = uint32_t(a);
        return true;
    }
    if (key == "maxsize") {
        const size_t x = value.find('x');
        if (x == std::string::npos || !parse_int(value.substr(0, x), 16, 8192, &a) ||
            !parse_int(value.substr(x + 1), 16, 8192, &b))
            return false;
        o->maxWidth = uint32_t(a);
        o->maxHeight = uint32_t(b);
        return true;
    }
    if (key == "fail") {
        const size_t c1 = value.find(':');
        if (c1 == std::string::npos || c1 == 0) return false;
        Options::Failure f{value.substr(0, c1), 0, 0, false};
        const size_t c2 = value.find(':', c1 + 1);
        if (!parse_int(value.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), 1, 1000000000,
                       &a))
            return false;
        f.call = int(a);
        if (c2 != std::string::npos) {
            std::string code = value.substr(c2 + 1);
            const bool negative = !code.empty() && code[0] == '-';
            if (!parse_int(negative ? code.substr(1) : code, 0, 0x7FFFFFFF, &b)) return false;
            f.code = int(negative ? -b : b);
            f.hasCode = true;
        }
        o->failures.push_back(f);
        return true;
    }
    return false;
}

}  // namespace

bool parse_options(const char *text, Options *options) {
    Options parsed;
    std::string all = text ? text : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string word = all.substr(start, comma - start);
        // Spaces around words are forgiven; an empty word (",,", a trailing comma) too.
        while (!word.empty() && word.front() == ' ') word.erase(0, 1);
        while (!word.empty() && word.back() == ' ') word.pop_back();
        if (!word.empty() && !parse_word(word, &parsed)) return false;
        start = comma + 1;
    }
    *options = parsed;
    return true;
}

void State::load_environment() {
    const char *text = getenv("VELOSTRA_NVDOUBLE");
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!parse_options(text, &options_)) {
        options_ = Options{};
        violation_ = std::string("VELOSTRA_NVDOUBLE: cannot read \"") + text + "\"";
    }
}

bool State::configure(const char *text) {
    Options parsed;
    if (!parse_options(text, &parsed)) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    options_ = parsed;
    calls_.clear();
    violation_.clear();
    return true;
}

Options State::options() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return options_;
}

bool State::count_call(const char *function, int *code, int *call) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const int n = ++calls_[function];
    for (const Options::Failure &f : options_.failures)
        if (f.call == n && f.function == function) {
            *code = f.hasCode ? f.code : genericFailure_;
            *call = n;
            return true;
        }
    return false;
}

int State::calls(const char *function) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = calls_.find(function ? function : "");
    return it == calls_.end() ? 0 : it->second;
}

void State::violation(const std::string &text) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (violation_.empty()) violation_ = text;
}

const char *State::violation_text() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return stable_text(violation_);
}

void State::final_state(std::string *violation, std::map<std::string, int> *calls) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    *violation = violation_;
    *calls = calls_;
}

FinalReport::FinalReport(const char *library, State &state, std::vector<const char *> live, int (*count)(const char *))
    : library_(library), state_(state), live_(std::move(live)), count_(count) {
    const char *file = getenv("VELOSTRA_NVDOUBLE_REPORT");
    if (file != nullptr) file_ = file;
}

// library NAME process PID, live WHAT N..., calls NAME N... (the ones made), violation TEXT,
// end: a reader tells a whole block by its last line.
FinalReport::~FinalReport() {
    if (file_.empty()) return;
    std::string violation;
    std::map<std::string, int> calls;
    state_.final_state(&violation, &calls);
    std::string block = std::string("library ") + library_ + " process " + std::to_string(process_id()) + "\n";
    for (const char *what : live_) block += std::string("live ") + what + " " + std::to_string(count_(what)) + "\n";
    for (const auto &[name, count] : calls) block += "calls " + name + " " + std::to_string(count) + "\n";
    block += "violation " + violation + "\nend\n";
    append_to_file(file_, block);
}

const char *stable_text(const std::string &text) {
    static std::mutex mutex;
    static std::set<std::string> texts;  // nodes never move
    std::lock_guard<std::mutex> lock(mutex);
    return texts.insert(text).first->c_str();
}

}  // namespace nvdouble
