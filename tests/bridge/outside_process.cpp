#include "outside_process.h"

namespace bridgetest {

bool take_lines(std::string *pending, const std::string &last, std::vector<std::string> *lines) {
    for (size_t end; (end = pending->find('\n')) != std::string::npos;) {
        std::string line = pending->substr(0, end);
        pending->erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
        if (line == last) return true;
    }
    return false;
}

}  // namespace bridgetest
