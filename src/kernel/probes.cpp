// The support probes: load the kernel, ask it, release it, pass its verdict on unchanged.
#include "velostra/velostra.h"

#include "internal/kernel_contracts.h"
#include "kernel/loader.h"
#include "trace/trace.h"

namespace {

// ProbeResult carries both kinds of number in one field, so the outcome has to be read before the
// value: a verdict of 0 and an error code are otherwise indistinguishable.
enum class ProbeOutcome { NotLoaded, NoEntryPoint, Verdict };

struct ProbeResult {
    ProbeOutcome outcome;
    int32_t value;  // the verdict, or the last-error code of a failure
};

// Both kernels' SupportEncode entry points share one signature.
static_assert(sizeof(cuda::SupportEncodeFn) == sizeof(nvenc::SupportEncodeFn), "one signature");
using SupportEncodeFn = int32_t (*)(void);

// The caller owns the path buffer so that it can still name the file after a failed load.
ProbeResult probe(KernelLibrary kernel, char (&kernelPath)[kKernelPathSize]) {
    build_kernel_path(kernel, kernelPath);
    if (!load_kernel(kernel, kernelPath)) return {ProbeOutcome::NotLoaded, platform::last_error()};
    // A failed resolve has already released the library, so this return needs no unload_kernel; a
    // failed load left nothing to release.
    if (resolve_kernel_entries(kernel, kProbeList) != 0)
        return {ProbeOutcome::NoEntryPoint, platform::last_error()};
    int32_t verdict = kernel_entry<SupportEncodeFn>(kernel, kSupportEncode)();
    // The call comes before the release because the entry point's code may be unmapped with the
    // library.
    unload_kernel(kernel);
    return {ProbeOutcome::Verdict, verdict};
}

}  // namespace

int32_t cuda_encode_support() {
    char kernelPath[kKernelPathSize];
    ProbeResult result = probe(KernelLibrary::Cuda, kernelPath);
    // Both failures become 0, so a host can't tell them from a kernel that answered 0.
    return result.outcome == ProbeOutcome::Verdict ? result.value : 0;
}

int32_t nvenc_encode_support() {
    char kernelPath[kKernelPathSize];
    ProbeResult result = probe(KernelLibrary::Nvenc, kernelPath);
    switch (result.outcome) {
    case ProbeOutcome::NotLoaded:
        // kernelPath prints as empty text when build_kernel_path refused the path.
        TraceLine("nvenc_encode_support failed! szCudaKernelPath:%s errcode:%d", kernelPath,
                  result.value);
        return 0;
    case ProbeOutcome::NoEntryPoint:
        TraceLine("nvenc_encode_support failed! GetProcAddress failed! errcode:%d", result.value);
        return 0;
    case ProbeOutcome::Verdict:
        break;
    }
    TraceLine("nvenc_encode_support ret:%d", result.value);
    return result.value;
}
