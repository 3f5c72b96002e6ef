// Loading, resolving and releasing one kernel through the loader, over the scripted
// kernels and their variants that each lack one entry point, with the platform's loader.
#include <gtest/gtest.h>

#include "loader_support.h"
#include "support/scripts.h"

namespace {

using namespace loader;

// Variant `omit` lacks that entry (0 SupportEncode ... 5 CloseEncode(r)), so the encoder
// list misses it at position `omit` and the probe list only for omit 0.
struct ResolveCase {
    const char *list;
    EntryList entries;
    int omit;
    int missing;  // the position resolve_kernel_entries reports, 0 for none
};
const ResolveCase kResolveCases[] = {
    {"probe", kProbeList, 0, 1},   {"probe", kProbeList, 3, 0},     {"encoder", kEncoderList, 1, 1},
    {"encoder", kEncoderList, 2, 2}, {"encoder", kEncoderList, 3, 3}, {"encoder", kEncoderList, 4, 4},
    {"encoder", kEncoderList, 5, 5}, {"encoder", kEncoderList, 0, 0},
};

TEST(Resolve, StopsAtTheFirstMissingEntryAndReleasesTheLibrary) {
    for (KernelLibrary kernel : kKernels) {
        for (const ResolveCase &c : kResolveCases) {
            SCOPED_TRACE(std::string(name_of(kernel)) + " kernel lacking entry " + std::to_string(c.omit) +
                         ", " + c.list + " list");
            const std::string path = rig::lacking(kernel, c.omit).source;
            KernelBinding &own = kernel_binding(kernel);
            KernelBinding &other = kernel_binding(other_than(kernel));
            fill_with_sentinels(own);
            fill_with_sentinels(other);

            ASSERT_TRUE(load_kernel(kernel, path.c_str())) << path;
            ASSERT_TRUE(os::library_loaded(path));
            EXPECT_EQ(resolve_kernel_entries(kernel, c.entries), c.missing);

            const int first = c.entries.first;
            const int end = first + c.entries.count;
            // The list's position p is slot first + p - 1.
            const int stop = c.missing == 0 ? end : first + c.missing - 1;
            for (int slot = 0; slot < kEntrySlotCount; ++slot) {
                if (slot < first || slot > stop || slot >= end)
                    EXPECT_EQ(own.slots[slot].load(), sentinel_entry()) << "slot " << slot << " is not the resolution's";
                else if (slot == stop)
                    EXPECT_EQ(own.slots[slot].load(), nullptr) << "the missing entry's slot " << slot;
                else
                    EXPECT_TRUE(own.slots[slot].load() != nullptr && own.slots[slot].load() != sentinel_entry()) << "slot " << slot;
            }
            if (c.missing != 0) {
                EXPECT_EQ(own.moduleHandle.load(), nullptr);
                EXPECT_FALSE(os::library_loaded(path)) << "the loader's reference was the only one";
            } else {
                EXPECT_NE(own.moduleHandle.load(), nullptr);
                EXPECT_TRUE(os::library_loaded(path));
                unload_kernel(kernel);
                EXPECT_FALSE(os::library_loaded(path));
            }
            EXPECT_EQ(other.moduleHandle.load(), sentinel());
            for (int slot = 0; slot < kEntrySlotCount; ++slot)
                EXPECT_EQ(other.slots[slot].load(), sentinel_entry()) << "the other kernel's slot " << slot;
        }
    }
}

// A full resolution against a reference the test holds: every slot gets the address of
// its own name, and each unload gives back exactly one reference, none once emptied.
TEST(Resolve, FillsEachSlotWithItsOwnEntryAndUnloadReleasesOneReference) {
    for (KernelLibrary kernel : kKernels) {
        SCOPED_TRACE(name_of(kernel));
        const std::string path = rig::kernel_path(kernel);
        KernelBinding &binding = kernel_binding(kernel);
        fill_with_sentinels(binding);
        void *held = os::load_library(path);
        ASSERT_NE(held, nullptr);

        ASSERT_TRUE(load_kernel(kernel, path.c_str()));
        EXPECT_EQ(binding.moduleHandle.load(), held);
        ASSERT_EQ(resolve_kernel_entries(kernel, kProbeList), 0);
        ASSERT_EQ(resolve_kernel_entries(kernel, kEncoderList), 0);
        for (int slot = 0; slot < kEntrySlotCount; ++slot) {
            const char *name = test::entry_names(kernel)[slot];
            EXPECT_EQ(reinterpret_cast<void *>(binding.slots[slot].load()), os::library_symbol(held, name)) << name;
            EXPECT_NE(binding.slots[slot].load(), nullptr) << name;
        }

        unload_kernel(kernel);
        EXPECT_EQ(binding.moduleHandle.load(), nullptr);
        EXPECT_EQ(reinterpret_cast<void *>(binding.slots[kPushFrame].load()),
                  os::library_symbol(held, test::entry_names(kernel)[kPushFrame]))
            << "unloading empties the handle alone";
        unload_kernel(kernel);
        EXPECT_EQ(os::release_all_references(path), 1) << "only the test's own reference is left";
    }
}

TEST(Load, AFailedLoadEmptiesAHandleLeftByAnEarlierLoad) {
    for (KernelLibrary kernel : kKernels) {
        SCOPED_TRACE(name_of(kernel));
        const std::string path = rig::kernel_path(kernel);
        ASSERT_TRUE(load_kernel(kernel, path.c_str()));
        ASSERT_NE(kernel_binding(kernel).moduleHandle.load(), nullptr);

        const std::string missing = rig::exe_dir() + "no-such-kernel-" + name_of(kernel) + ".dll";
        platform::set_last_error(0);
        EXPECT_FALSE(load_kernel(kernel, missing.c_str()));
        // Read first: nothing after the load may overwrite its error.
        const int32_t error = platform::last_error();
        EXPECT_EQ(kernel_binding(kernel).moduleHandle.load(), nullptr);
        EXPECT_EQ(error, kLibraryMissing);
        // The earlier load's reference is not the failed load's to give back.
        EXPECT_EQ(os::release_all_references(path), 1);
    }
}

}  // namespace
