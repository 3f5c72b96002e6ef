// The module's trace lines as the tests expect them, built in one place. The line numbers
// the open and close lines carry are part of their text; the encode call's lines that
// every test meets have names of their own.
#pragma once

#include <string>

#include "kernel/kernel_library.h"

namespace test {

// The opens: "cuda_encode_init DEBUG LINE:n", "evenc_encode_init DEBUG LINE:n", and the
// NVENC open's "evenc_encode_init failed! DEBUG LINE:n".
std::string cuda_init_line(int line);
std::string nvenc_init_line(int line);
std::string nvenc_init_failed_line(int line);
// The NVENC open's aspect, e.g. nvenc_aspect_line("1.333", 1, 1), and its headers' size.
std::string nvenc_aspect_line(const std::string &aspect, int num, int den);
std::string nvenc_headers_line(int size);

// "cuda_encode_frame DEBUG LINE:n" or "nvenc_encode_frame DEBUG LINE:n": the encode
// call's own, and the NVENC close's.
std::string frame_line(KernelLibrary kernel, int line);
// The encode call: the kernel refused the picture; it gave an empty packet; a packet that
// does not fit the host's buffer; a packet delivered.
std::string frame_refused_line(KernelLibrary kernel);
std::string frame_empty_line(KernelLibrary kernel);
std::string frame_does_not_fit_line(KernelLibrary kernel, int packetSize, int bufSize);
std::string frame_delivered_line(KernelLibrary kernel, int size, int picType, int dts);

// The NVENC probe's verdict, "nvenc_encode_support ret:n" (the CUDA probe writes none).
std::string nvenc_support_line(int verdict);

}  // namespace test
