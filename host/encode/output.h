// The Annex-B output file, written as packets come.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

class OutputFile {
public:
    explicit OutputFile(const std::string &path);  // throws Failure
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const uint8_t *data, size_t size);  // throws Failure
    void close();                                  // throws Failure

private:
    void fail();
    std::string path_;
    FILE *file_ = nullptr;
};
