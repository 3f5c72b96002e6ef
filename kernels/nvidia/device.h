// The device and the probe: the CUDA device an encode session opens on, the input format
// it takes, SupportEncode, and the one line each refusal writes. encoder.cpp builds the
// encoder on them.
#pragma once

#include <stdint.h>

#include <string>

#include "driver.h"

namespace nvidia {

// Each kernel's entry-point names by slot, which begin every line it writes; each kernel's
// entry file (cuda_entry.cpp, nvenc_entry.cpp) gives its own with NVIDIA_ENTRY_NAMES.
struct EntryNames {
    const char *SupportEncode;
    const char *CreateEncoder;
    const char *SetParameters;
    const char *GetExtensionData;
    const char *PushFrame;
    const char *CloseEncoder;
};
extern const EntryNames kEntryNames;
#define NVIDIA_ENTRY_NAME_(context, contract, slot, name, type) .slot = #name,
#define NVIDIA_ENTRY_NAMES(entryPoints) \
    const nvidia::EntryNames nvidia::kEntryNames { entryPoints(NVIDIA_ENTRY_NAME_, ) }

// "<entry>: <text>" on the debugger output channel.
void say(const char *entry, const std::string &text);

// A step of an entry point that failed: says why, and gives the step's false.
inline bool refuse(const char *entry, const std::string &why) {
    say(entry, why);
    return false;
}

// A variable of the host process; empty when unset.
std::string knob_value(const char *name);

// Error texts of the two APIs as the lines print them; an NVENC failure on a session adds
// the driver's own words for it.
struct Calls {
    const Driver &driver;
    std::string &why;
    void *session = nullptr;  // whose nvEncGetLastErrorString explains a failure
    bool nv(NVENCSTATUS status, const char *call);
    bool cu(CUresult result, const char *call);
};

// A context current on this thread for a scope: pushed when made, or taken as it is when it
// is current already (as a context just created is), and popped by pop() or at the end.
class CurrentContext {
public:
    CurrentContext(const Driver &driver, CUcontext context, bool alreadyCurrent = false) noexcept
        : driver_(driver), pushed_(alreadyCurrent ? CUDA_SUCCESS : driver.cu.cuCtxPushCurrent_v2(context)),
          current_(pushed_ == CUDA_SUCCESS) {}
    ~CurrentContext() { pop(); }
    CurrentContext(const CurrentContext &) = delete;
    CurrentContext &operator=(const CurrentContext &) = delete;

    // Whether the push took; why says why not.
    bool pushed(std::string &why) const;

    // Pops it and gives ok, or false with the pop's failure in why when ok was true (a
    // failure before the pop keeps its own words).
    bool pop(bool ok, std::string &why);

private:
    CUresult pop() noexcept {
        if (!current_) return CUDA_SUCCESS;
        current_ = false;
        CUcontext popped = nullptr;
        return driver_.cu.cuCtxPopCurrent_v2(&popped);
    }

    const Driver &driver_;
    CUresult pushed_;
    bool current_;
};

// VELOSTRA_NVENC_DEVICE: unset or empty for the first device that encodes H.264 (-1), or a
// device number; false for anything else.
bool device_number(const std::string &knob, int *device);

// A CUDA context, current on this thread, and an encode session on it that lists H.264: on
// the device asked for (wanted >= 0), else on the first device that has one. On failure
// everything taken is given back and nothing is current.
bool open_device(const Driver &driver, int wanted, CUcontext *context, void **session, int *opened, std::string &why);

// The input format for H.264: NV12 where the driver offers it, the planar IYUV otherwise.
bool input_format(const Driver &driver, void *session, NV_ENC_BUFFER_FORMAT *format, std::string &why);

// SupportEncode: 1 when the driver loads at the header's API version and a session on the
// chosen CUDA device (VELOSTRA_NVENC_DEVICE, else the first that has one) lists H.264; 0
// otherwise. Leaves nothing open; the driver, once loaded, stays.
int32_t support_encode() noexcept;

}  // namespace nvidia
