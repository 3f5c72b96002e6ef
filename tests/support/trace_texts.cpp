/*
 * Builds the expected trace strings by plain concatenation. The refused, empty and does-not-fit
 * helpers pick their kernel's line number and pass it to frame_line, then add any detail. Spelling
 * and numbers are part of the result, so they have to change together with the module's own text.
 */
#include "support/trace_texts.h"

namespace test {

namespace {
// Any kernel other than Cuda gets the NVENC wording and numbers.
bool cuda(KernelLibrary kernel) { return kernel == KernelLibrary::Cuda; }
}  // namespace

std::string cuda_init_line(int line) { return "cuda_encode_init DEBUG LINE:" + std::to_string(line); }
std::string nvenc_init_line(int line) { return "evenc_encode_init DEBUG LINE:" + std::to_string(line); }
std::string nvenc_init_failed_line(int line) {
    return "evenc_encode_init failed! DEBUG LINE:" + std::to_string(line);
}
std::string nvenc_aspect_line(const std::string &aspect, int num, int den) {
    return "evenc_encode_init aspect:" + aspect + " sample_aspect_ratio:" + std::to_string(num) + ":" +
           std::to_string(den);
}
std::string nvenc_headers_line(int size) { return "evenc_encode_init extra_data.size:" + std::to_string(size); }

std::string frame_line(KernelLibrary kernel, int line) {
    return std::string(cuda(kernel) ? "cuda" : "nvenc") + "_encode_frame DEBUG LINE:" + std::to_string(line);
}
std::string frame_refused_line(KernelLibrary kernel) { return frame_line(kernel, cuda(kernel) ? 309 : 712); }
std::string frame_empty_line(KernelLibrary kernel) {
    return frame_line(kernel, cuda(kernel) ? 315 : 718) + " [OUT empty buffer]";
}
// For Cuda, 700 and 512 this gives "cuda_encode_frame DEBUG LINE:317 [OUT packet does not fit]
// nBufSize:700 buf_size:512".
std::string frame_does_not_fit_line(KernelLibrary kernel, int packetSize, int bufSize) {
    return frame_line(kernel, cuda(kernel) ? 317 : 720) + " [OUT packet does not fit] nBufSize:" +
           std::to_string(packetSize) + " buf_size:" + std::to_string(bufSize);
}
// Bypasses frame_line because this text has no line number. Here buf_size is the size of the
// delivered packet: Cuda with 700, 2 and 40 gives "cuda_encode_frame buf_size:700 nPicType:2
// nDts:40".
std::string frame_delivered_line(KernelLibrary kernel, int size, int picType, int dts) {
    // Only the NVENC line says DEBUG here.
    return std::string(cuda(kernel) ? "cuda_encode_frame" : "nvenc_encode_frame DEBUG") +
           " buf_size:" + std::to_string(size) + " nPicType:" + std::to_string(picType) +
           " nDts:" + std::to_string(dts);
}

std::string nvenc_support_line(int verdict) { return "nvenc_encode_support ret:" + std::to_string(verdict); }

}  // namespace test
