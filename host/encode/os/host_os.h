// The few operating-system services velostra-encode needs, one implementation per
// platform (host_os_win32.cpp, host_os_posix.cpp) chosen by the build.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "input/source.h"

namespace host_os {

// File names of the module and of a kernel ("Brennic" -> "Brennic.dll" or "libBrennic.so").
extern const char *const kModuleFileName;
std::string kernel_file_name(const char *base);

// The directory of this executable, ending in a separator; false when it cannot be read.
bool executable_directory(std::string &directory);

bool file_exists(const std::string &path);

// A loaded library; the handle is null when the load failed and `error` says why.
using Library = void *;
Library load_library(const std::string &path, std::string &error);
void *find_symbol(Library library, const char *name);

// The file a library that this process has already loaded came from, found by the file
// name it was loaded under (kAvcodecFileName); empty when it is not loaded.
extern const char *const kAvcodecFileName;
std::string loaded_library_path(const char *fileName);
// A file's version resource as "1.0.0.1"; empty when it has none (no native library has).
std::string file_version(const std::string &path);

// Size of an open regular file, or -1 (pipes, terminals).
int64_t file_size(FILE *file);
void set_binary_mode(FILE *file);

// All `size` bytes to standard output, unbuffered and untranslated, through the system's
// own write; on failure `error` holds the system's words (the C runtime's errno names a
// wrong cause under Wine when the pipe's reader has gone).
bool write_standard_output(const uint8_t *data, size_t size, std::string &error);

// An open regular file mapped read-only for one front-to-back pass, so that its pictures
// are read where they lie; null when it cannot be mapped (not a regular file, empty, or the
// system refused): then stdio reads it. Natively the whole file is mapped at once; the
// 32-bit Windows build, whose address space a whole 1080p clip does not fit, maps a view
// per picture and takes its page faults there (kMappingTakesAViewPerPicture).
std::unique_ptr<MappedStream> map_file(FILE *file);
extern const bool kMappingTakesAViewPerPicture;
bool is_terminal(FILE *file);

// From now on every trace line of the module and its kernels goes to `sink`, whole and
// without a line end, and no longer to a debugger; null ends that.
void capture_trace_lines(void (*sink)(const char *text, size_t length));

}  // namespace host_os
