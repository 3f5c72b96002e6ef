/*
 * Writes packet bytes to a file through a 1 MiB stdio buffer, turning errors into Failure
 * exceptions, and derives the output kind from a path's extension. Because of the buffer, a failed
 * write may surface only in close(); the destructor closes without reporting.
 */
#include "output.h"

#include <ctype.h>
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

OutputKind output_kind(const std::string &path) {
    // Searching for separators as well keeps a directory's dot out of it: "take.mp4/out" stops at
    // the slash and is Annex-B.
    size_t dot = path.find_last_of("./\\");
    if (dot == std::string::npos || path[dot] != '.') return OutputKind::AnnexB;
    std::string extension;
    for (char c : path.substr(dot + 1)) extension += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (extension == "mp4") return OutputKind::Mp4;
    if (extension == "mkv") return OutputKind::Matroska;
    return OutputKind::AnnexB;
}

const char *output_kind_name(OutputKind kind) {
    switch (kind) {
    case OutputKind::Mp4: return "MP4";
    case OutputKind::Matroska: return "Matroska";
    default: return "Annex-B H.264";
    }
}
