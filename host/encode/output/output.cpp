#include "output/output.h"

#include <errno.h>
#include <string.h>

#include "failure.h"
#include "os/host_os.h"

OutputFile::OutputFile(const std::string &path) : path_(path) {
    if (path == "-") {
        // Written past stdio, a packet at a time; anything that goes through the C
        // runtime must not turn 0x0A into 0x0D 0x0A either.
        toStandardOutput_ = true;
        host_os::set_binary_mode(stdout);
        return;
    }
    file_ = fopen(path.c_str(), "wb");
    if (file_ == nullptr) fail();
    setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) fclose(file_);
}

void OutputFile::write(const uint8_t *data, size_t size) {
    if (toStandardOutput_) {
        write_to_standard_output(data, size);
        return;
    }
    if (size > 0 && fwrite(data, 1, size, file_) != size) fail();
}

void OutputFile::close() {
    if (toStandardOutput_) return;  // nothing is held back
    FILE *file = file_;
    file_ = nullptr;
    // Wine's fclose answers 0 even when its own flush failed (a full disk): the flush and
    // the stream's error flag are asked first.
    if (fflush(file) != 0 || ferror(file) != 0) {
        int error = errno != 0 ? errno : EIO;
        fclose(file);
        errno = error;
        fail();
    }
    if (fclose(file) != 0) fail();
}

void OutputFile::fail() {
    throw Failure("cannot write the output file " + path_ + ": " + strerror(errno) + ".");
}

void write_to_standard_output(const uint8_t *data, size_t size) {
    std::string error;
    if (!host_os::write_standard_output(data, size, error))
        throw Failure("cannot write to standard output: " + error + ".");
}

const char *output_kind_name(OutputKind kind) {
    switch (kind) {
    case OutputKind::Mp4: return "MP4";
    case OutputKind::Matroska: return "Matroska";
    default: return "Annex-B H.264";
    }
}
