#include "output.h"

#include <errno.h>
#include <string.h>

#include "failure.h"

OutputFile::OutputFile(const std::string &path) : path_(path) {
    file_ = fopen(path.c_str(), "wb");
    if (file_ == nullptr) fail();
    setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) fclose(file_);
}

void OutputFile::write(const uint8_t *data, size_t size) {
    if (size > 0 && fwrite(data, 1, size, file_) != size) fail();
}

void OutputFile::close() {
    FILE *file = file_;
    file_ = nullptr;
    if (fclose(file) != 0) fail();
}

void OutputFile::fail() {
    throw Failure("cannot write the output file " + path_ + ": " + strerror(errno) + ".");
}
