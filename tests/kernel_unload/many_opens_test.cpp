// A host that opens and closes encoders for as long as it runs (a recorder started and
// stopped, a server that encodes many short clips), through the module and libavcodec: each
// open loads the kernel and each close frees it. Over CYCLES opens and closes of each
// encoder on one shipped in-process pair (PAIR_DIR), two small pictures each, the process
// keeps its handles (natively its descriptors), its TLS slots and its memory.
#include <gtest/gtest.h>

#include <string>

#include "support/host_encoder.h"
#include "support/os.h"
#include "support/rig.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;
// What the first opens keep for the process (the module's and libavcodec's first calls, a
// pinned kernel, the heap grown to its working size) is not the cycles'.
constexpr int kSettling = 50;
// Committed private memory (natively resident memory) moves by whole pages: a few either way,
// where a kernel that leaked grew it by 7.8 KB at every open (18 MB here), and 65 bytes an
// open (a thread's entry in the driver double) show as 150 KB. The heap's live blocks get the
// same bound. Under a sanitizer (PAGES_TELL 0) resident memory holds the freed blocks it keeps
// in quarantine and says nothing; its allocator's live bytes still do.
constexpr long long kMemorySlack = 64 * 1024;
constexpr bool kPagesTell = PAGES_TELL;

void expect_within_slack(const os::HeapFigure &before, const os::HeapFigure &after) {
    EXPECT_LE(after.bytes - before.bytes, kMemorySlack)
        << before.what << " " << before.bytes << " -> " << after.bytes << " over " << 2 * CYCLES << " opens";
}

rig::Layout pair_layout() {
    rig::Layout layout;
    layout.cuda = rig::file(std::string(PAIR_DIR) + rig::kernel_file_name(KernelLibrary::Cuda));
    layout.nvenc = rig::file(std::string(PAIR_DIR) + rig::kernel_file_name(KernelLibrary::Nvenc));
    return layout;
}

TEST(ManyOpens, TheHostKeepsItsHandlesTlsSlotsAndMemory) {
    for (int unused : rig::isolated(pair_layout())) {
        (void)unused;
        ASSERT_TRUE(rig::registered_module().loaded());
        // cuda264 and nvenc264 in turn.
        auto cycle = [](int i) {
            test::HostEncoder encoder(test::codec_name(i % 2 == 0 ? KernelLibrary::Cuda : KernelLibrary::Nvenc),
                                      kWidth, kHeight);
            ASSERT_EQ(encoder.open(), 0) << "open " << i;
            EXPECT_GE(encoder.encode(0), 0) << "open " << i;
            EXPECT_GE(encoder.encode(1), 0) << "open " << i;
        };
        for (int i = 0; i < kSettling && !HasFatalFailure(); ++i) cycle(i);
        const int handles = os::open_handles(), tls = os::next_tls_index();
        const os::HeapFigure memory = os::process_memory(), heap = os::heap_in_use();
        ASSERT_GT(handles, 0);
        ASSERT_GT(memory.bytes, 0);
        for (int i = 0; i < 2 * CYCLES && !HasFatalFailure(); ++i) cycle(i);
        EXPECT_EQ(os::open_handles(), handles);
        EXPECT_EQ(os::next_tls_index(), tls);
        const os::HeapFigure memoryAfter = os::process_memory(), heapAfter = os::heap_in_use();
        if (kPagesTell) expect_within_slack(memory, memoryAfter);
        expect_within_slack(heap, heapAfter);
        printf("%d opens: handles %d, next TLS index %d, %s %lld -> %lld, %s %lld -> %lld\n", 2 * CYCLES, handles, tls,
               memory.what, memory.bytes, memoryAfter.bytes, heap.what, heap.bytes, heapAfter.bytes);
    }
}

}  // namespace
