// The one line each refusal writes, and the knobs: the entry-point names of each kernel
// (cuda_entry.cpp and nvenc_entry.cpp give their own with MF_ENTRY_NAMES), which begin every
// line on the debugger output channel.
#pragma once

#include <string>

namespace mf {

struct EntryNames {
    const char *SupportEncode;
    const char *CreateEncoder;
    const char *SetParameters;
    const char *GetExtensionData;
    const char *PushFrame;
    const char *CloseEncoder;
};
extern const EntryNames kEntryNames;
#define MF_ENTRY_NAME_(context, contract, slot, name, type) .slot = #name,
#define MF_ENTRY_NAMES(entryPoints) const mf::EntryNames mf::kEntryNames { entryPoints(MF_ENTRY_NAME_, ) }

// "<entry>: <text>" on the debugger output channel.
void say(const char *entry, const std::string &text);

inline bool refuse(const char *entry, const std::string &why) {
    say(entry, why);
    return false;
}

// A variable of the host process; empty when unset.
std::string knob_value(const char *name);

}  // namespace mf
