// The probes against the bindings they write, with the module's internals linked in: each
// writes its own module handle and SupportEncode slot and nothing else, and takes and gives
// back exactly one reference to its kernel.
#include <gtest/gtest.h>

#include <string.h>

#include "kernel/loader.h"
#include "probe_support.h"
#include "support/sentinels.h"
#include "velostra/velostra.h"

namespace {

using namespace probe;

// Calls the two probe functions linked into the test program, then looks straight into the kernel
// bindings. The first test runs each pairing of kernel and finding in isolation, fills both
// bindings with sentinels beforehand, and tells written fields from untouched ones by which
// sentinels survive. The other two count references to the kernel library, once while the test
// holds some itself and once when nothing does. The scripts are shared state, so a verdict is set
// before the probe is asked and the call counts are read after it.
int32_t ask(KernelLibrary kernel) { return kernel == KernelLibrary::Cuda ? cuda_encode_support() : nvenc_encode_support(); }

using test::fill_with_sentinels;
using test::sentinel;
using test::sentinel_entry;

// Each finding leaves its own mark in the SupportEncode slot: a real address, null, or the
// sentinel untouched. The values index kFoundNames, so the two must keep the same order.
enum class Found { Scripted, LacksSupportEncode, Absent };

struct BindingCase {
    KernelLibrary kernel;
    Found found;
};
const BindingCase kBindingCases[] = {
    {KernelLibrary::Cuda, Found::Scripted},  {KernelLibrary::Cuda, Found::LacksSupportEncode},  {KernelLibrary::Cuda, Found::Absent},
    {KernelLibrary::Nvenc, Found::Scripted}, {KernelLibrary::Nvenc, Found::LacksSupportEncode}, {KernelLibrary::Nvenc, Found::Absent},
};
const char *const kFoundNames[] = {"scripted", "lacking SupportEncode", "absent"};

rig::KernelChoice choice_for(const BindingCase &c) {
    switch (c.found) {
    case Found::Scripted: return rig::scripted(c.kernel);
    case Found::LacksSupportEncode: return rig::lacking(c.kernel, 0);
    case Found::Absent: return rig::absent();
    }
    return rig::absent();
}

TEST(ProbeBinding, WritesOnlyItsHandleAndSupportEncodeSlot) {
    // The last index, not the count: six rows give 5.
    constexpr int kLast = static_cast<int>(std::size(kBindingCases)) - 1;
    for (int index : rig::isolated_cases(0, kLast, [](int i) {
             const BindingCase &c = kBindingCases[i];
             // Only the probed kernel's choice is set; the other keeps the layout's default.
             rig::Layout layout;
             (c.kernel == KernelLibrary::Cuda ? layout.cuda : layout.nvenc) = choice_for(c);
             return layout;
         })) {
        const BindingCase &c = kBindingCases[index];
        SCOPED_TRACE(std::string(name_of(c.kernel)) + " kernel " + kFoundNames[static_cast<int>(c.found)]);
        KernelBinding &own = kernel_binding(c.kernel);
        KernelBinding &other = kernel_binding(other_than(c.kernel));
        // Sentinels and not nulls, so that a slot the probe sets to null can be told from one it
        // never wrote.
        fill_with_sentinels(own);
        fill_with_sentinels(other);
        // 6 differs both from the 0 of a failed probe and from the 1 a freshly reset script
        // answers.
        script_of(c.kernel).supportVerdict = 6;

        EXPECT_EQ(ask(c.kernel), c.found == Found::Scripted ? 6 : 0);

        // Null is expected even when the load failed, so the handle's sentinel must be overwritten
        // in all three cases, unlike the slot's.
        EXPECT_EQ(own.moduleHandle.load(), nullptr);
        switch (c.found) {
        case Found::Scripted:
            EXPECT_NE(own.slots[kSupportEncode].load(), nullptr);
            EXPECT_NE(own.slots[kSupportEncode].load(), sentinel_entry());
            break;
        case Found::LacksSupportEncode: EXPECT_EQ(own.slots[kSupportEncode].load(), nullptr); break;
        case Found::Absent: EXPECT_EQ(own.slots[kSupportEncode].load(), sentinel_entry()) << "a failed load keeps the slot"; break;
        }
        for (int slot = kCreateEncoder; slot < kEntrySlotCount; ++slot)
            EXPECT_EQ(own.slots[slot].load(), sentinel_entry()) << "encoder slot " << slot;
        EXPECT_EQ(other.moduleHandle.load(), sentinel());
        for (int slot = 0; slot < kEntrySlotCount; ++slot)
            EXPECT_EQ(other.slots[slot].load(), sentinel_entry()) << "the other kernel's slot " << slot;
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(c.kernel)));
        expect_only_support_encode(c.kernel, c.found == Found::Scripted ? 1 : 0);
        expect_only_support_encode(other_than(c.kernel), 0);
    }
}

// The host's own references stay its own: the probe loads the same library, counts one
// more reference, and gives back just that one.
TEST(ProbeReferences, ReleaseOnlyTheirOwnWhileTheHostHoldsTheKernel) {
    for (KernelLibrary kernel : kKernels) {
        SCOPED_TRACE(name_of(kernel));
        test::reset_scripts();
        const std::string path = rig::kernel_path(kernel);
        void *held = os::load_library(path);
        ASSERT_NE(held, nullptr);
        // The second load is also a second reference, which the count of 2 further down relies on.
        ASSERT_EQ(os::load_library(path), held) << "one library, one handle";
        script_of(kernel).supportVerdict = 9;

        EXPECT_EQ(ask(kernel), 9);

        const KernelBinding &binding = kernel_binding(kernel);
        EXPECT_EQ(binding.moduleHandle.load(), nullptr);
        // The slot keeps its address after the probe has let go; the test's own references keep
        // the library loaded, so the address can still be looked up and compared.
        EXPECT_EQ(reinterpret_cast<void *>(binding.slots[kSupportEncode].load()),
                  os::library_symbol(held, kernel_entry_name(kernel, kSupportEncode)));
        EXPECT_TRUE(os::library_loaded(path));
        // A probe that kept its reference would make this 3, one that released twice would make it
        // 1. The call also unloads the library, which the next test requires at its start.
        EXPECT_EQ(os::release_all_references(path), 2) << "the test's two references, no more and no fewer";
        EXPECT_FALSE(os::library_loaded(path));
    }
}

TEST(ProbeReferences, LeaveTheKernelUnloadedWhenNothingElseHoldsIt) {
    for (KernelLibrary kernel : kKernels) {
        SCOPED_TRACE(name_of(kernel));
        test::reset_scripts();
        ASSERT_FALSE(os::library_loaded(rig::kernel_path(kernel)));
        // No verdict is set here; 1 is what the script answers after a reset.
        EXPECT_EQ(ask(kernel), 1);
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(kernel)));
        EXPECT_EQ(os::release_all_references(rig::kernel_path(kernel)), 0);
        EXPECT_EQ(kernel_binding(kernel).moduleHandle.load(), nullptr);
    }
}

}  // namespace
