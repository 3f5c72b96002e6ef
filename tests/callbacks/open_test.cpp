// Every way out of both opens: the trace lines, the result, the kernel calls, and what is
// held afterwards. Each row runs in a host directory of its own, laid out with the kernel
// it needs, in a fresh process, so that the loader starts from nothing.
#include <string.h>

#include "fixture.h"
#if VELOSTRA_STAND_IN
#include "lavc53_testing.h"
#endif

namespace callbacks {
namespace {


// Negative, so that they cannot clash with the positions 1 to 5 of a missing entry point; the test
// missing > 0 below relies on this.
constexpr int kAbsent = -2;
constexpr int kComplete = -1;

const auto cuda = test::cuda_init_line;
const auto nv = test::nvenc_init_line;
const auto nvFailed = test::nvenc_init_failed_line;
// 64/48 prints as 1.333, with a sample aspect of 1:1. The table copies this string while it is
// initialised, so the definition has to stay above kCases.
const std::string kAspect = test::nvenc_aspect_line("1.333", 1, 1);
const auto nvHeaders = test::nvenc_headers_line;

// Shorthand for the calls column: {C, S, X} means create, set parameters, close, the path of an
// open whose parameters are refused.
enum : int {
    C = kScriptedCreateEncoder,
    S = kScriptedSetParams,
    G = kScriptedGetExtensionData,
    X = kScriptedCloseEncoder,
};

// One way out of an open. The defaults describe a complete kernel that accepts everything and has
// no headers; a row names the departure and what must follow. result is the open callback's own
// value, where 1 is success.
struct OpenCase {
    const char *label;
    KernelLibrary kernel;
    int missing = kComplete;  // kAbsent, kComplete, or the position of a missing entry point
    int createReturnsNull = 0;
    int setParamsResult = 1;
    int getExtensionResult = 1;
    int headerSize = 0;
    bool globalHeader = false;
    int result;
    std::vector<std::string> trace;
    std::vector<int> calls;  // kernel entries, in order
    bool libraryHeld;        // loaded, and moduleHandle names it
};

// Its 27 bytes match the headerSize of the rows and the literal 27 in the comparisons, so the
// three change together.
const uint8_t kHeaders[27] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8,
                              0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0, 0, 0, 1, 0x65};

// The two opens judge the same answer differently: -1 from the parameter or extension call counts
// as success for Cuda and as failure for Nvenc. A failure while loading or resolving leaves no
// library held and no kernel call made. A failure after that keeps the library, and once an
// encoder exists X ends the list of calls.
const std::vector<OpenCase> kCases = {
    // "cuda264": failures before the resolution emit nothing of their own.
    {.label = "library missing", .kernel = KernelLibrary::Cuda, .missing = kAbsent, .result = -1,
     .trace = {cuda(82)}, .calls = {}, .libraryHeld = false},
    {.label = "no CreateEncoder", .kernel = KernelLibrary::Cuda, .missing = 1, .result = -1, .trace = {cuda(82)},
     .calls = {}, .libraryHeld = false},
    {.label = "no SetParameter", .kernel = KernelLibrary::Cuda, .missing = 2, .result = -1, .trace = {cuda(82)},
     .calls = {}, .libraryHeld = false},
    {.label = "no GetExtensionData", .kernel = KernelLibrary::Cuda, .missing = 3, .result = -1,
     .trace = {cuda(82)}, .calls = {}, .libraryHeld = false},
    {.label = "no PushFrame", .kernel = KernelLibrary::Cuda, .missing = 4, .result = -1, .trace = {cuda(82)},
     .calls = {}, .libraryHeld = false},
    {.label = "no CloseEncode", .kernel = KernelLibrary::Cuda, .missing = 5, .result = -1, .trace = {cuda(82)},
     .calls = {}, .libraryHeld = false},
    {.label = "CreateEncoder null", .kernel = KernelLibrary::Cuda, .createReturnsNull = 1, .result = -1,
     .trace = {cuda(82), cuda(142)}, .calls = {C}, .libraryHeld = true},
    {.label = "SetParameter 0", .kernel = KernelLibrary::Cuda, .setParamsResult = 0, .result = -2,
     .trace = {cuda(82), cuda(158)}, .calls = {C, S, X}, .libraryHeld = true},
    {.label = "SetParameter -1 accepts", .kernel = KernelLibrary::Cuda, .setParamsResult = -1, .result = 1,
     .trace = {cuda(82), cuda(188)}, .calls = {C, S, G}, .libraryHeld = true},
    {.label = "GetExtensionData 0", .kernel = KernelLibrary::Cuda, .getExtensionResult = 0, .result = -3,
     .trace = {cuda(82), cuda(169)}, .calls = {C, S, G, X}, .libraryHeld = true},
    {.label = "GetExtensionData -1 succeeds", .kernel = KernelLibrary::Cuda, .getExtensionResult = -1,
     .result = 1, .trace = {cuda(82), cuda(188)}, .calls = {C, S, G}, .libraryHeld = true},
    {.label = "ready, headers not asked for", .kernel = KernelLibrary::Cuda, .headerSize = 27, .result = 1,
     .trace = {cuda(82), cuda(188)}, .calls = {C, S, G}, .libraryHeld = true},
    {.label = "ready, global headers of 0 bytes", .kernel = KernelLibrary::Cuda, .globalHeader = true,
     .result = 1, .trace = {cuda(82), cuda(188)}, .calls = {C, S, G}, .libraryHeld = true},
    {.label = "ready, global headers of 27 bytes", .kernel = KernelLibrary::Cuda, .headerSize = 27,
     .globalHeader = true, .result = 1, .trace = {cuda(82), cuda(182), cuda(188)}, .calls = {C, S, G},
     .libraryHeld = true},

    // "nvenc264": every way out has a line; a missing entry point is -2 at 421 + 10 x position.
    {.label = "library missing", .kernel = KernelLibrary::Nvenc, .missing = kAbsent, .result = -1,
     .trace = {nv(408), nv(415), nvFailed(421)}, .calls = {}, .libraryHeld = false},
    {.label = "no CreateEncoder", .kernel = KernelLibrary::Nvenc, .missing = 1, .result = -2,
     .trace = {nv(408), nv(415), nvFailed(431)}, .calls = {}, .libraryHeld = false},
    {.label = "no SetParams", .kernel = KernelLibrary::Nvenc, .missing = 2, .result = -2,
     .trace = {nv(408), nv(415), nvFailed(441)}, .calls = {}, .libraryHeld = false},
    {.label = "no GetExtensionData", .kernel = KernelLibrary::Nvenc, .missing = 3, .result = -2,
     .trace = {nv(408), nv(415), nvFailed(451)}, .calls = {}, .libraryHeld = false},
    {.label = "no PushFrame", .kernel = KernelLibrary::Nvenc, .missing = 4, .result = -2,
     .trace = {nv(408), nv(415), nvFailed(461)}, .calls = {}, .libraryHeld = false},
    {.label = "no CloseEncoder", .kernel = KernelLibrary::Nvenc, .missing = 5, .result = -2,
     .trace = {nv(408), nv(415), nvFailed(471)}, .calls = {}, .libraryHeld = false},
    {.label = "CreateEncoder null", .kernel = KernelLibrary::Nvenc, .createReturnsNull = 1, .result = -1,
     .trace = {nv(408), nv(415), nvFailed(484)}, .calls = {C}, .libraryHeld = true},
    {.label = "SetParams 0", .kernel = KernelLibrary::Nvenc, .setParamsResult = 0, .result = -2,
     .trace = {nv(408), nv(415), kAspect, nvFailed(505)}, .calls = {C, S, X}, .libraryHeld = true},
    {.label = "SetParams -1 refuses", .kernel = KernelLibrary::Nvenc, .setParamsResult = -1, .result = -2,
     .trace = {nv(408), nv(415), kAspect, nvFailed(505)}, .calls = {C, S, X}, .libraryHeld = true},
    {.label = "GetExtensionData 0", .kernel = KernelLibrary::Nvenc, .getExtensionResult = 0, .result = -3,
     .trace = {nv(408), nv(415), kAspect, nvFailed(516)}, .calls = {C, S, G, X}, .libraryHeld = true},
    {.label = "GetExtensionData -1 fails", .kernel = KernelLibrary::Nvenc, .getExtensionResult = -1,
     .result = -3, .trace = {nv(408), nv(415), kAspect, nvFailed(516)}, .calls = {C, S, G, X},
     .libraryHeld = true},
    {.label = "ready, headers not asked for", .kernel = KernelLibrary::Nvenc, .headerSize = 27, .result = 1,
     .trace = {nv(408), nv(415), kAspect, nvHeaders(27), nv(586)}, .calls = {C, S, G},
     .libraryHeld = true},
    {.label = "ready, global headers of 0 bytes", .kernel = KernelLibrary::Nvenc, .globalHeader = true,
     .result = 1, .trace = {nv(408), nv(415), kAspect, nvHeaders(0), nv(527), nv(586)},
     .calls = {C, S, G}, .libraryHeld = true},
    {.label = "ready, global headers of 27 bytes", .kernel = KernelLibrary::Nvenc, .headerSize = 27,
     .globalHeader = true, .result = 1,
     .trace = {nv(408), nv(415), kAspect, nvHeaders(27), nv(527), nv(531), nv(586)},
     .calls = {C, S, G}, .libraryHeld = true},
};

// Sets only the kernel under test; the other one keeps the layout's default. A missing value of 1
// to 5 asks for a kernel lacking just that entry.
rig::Layout layout_for(const OpenCase &c) {
    rig::Layout layout;
    rig::KernelChoice choice = c.missing == kAbsent    ? rig::absent()
                               : c.missing == kComplete ? rig::scripted(c.kernel)
                                                        : rig::lacking(c.kernel, c.missing);
    (c.kernel == KernelLibrary::Cuda ? layout.cuda : layout.nvenc) = choice;
    return layout;
}

// Each row scripts the kernel, opens once and compares what is left behind. The script is not
// reset in the loop, so the absolute call lists and counts depend on the fresh process per row.
TEST(Open, EveryWayOut) {
    for (int index : rig::isolated_cases(0, static_cast<int>(kCases.size()) - 1,
                                         [](int i) { return layout_for(kCases[i]); })) {
        const OpenCase &c = kCases[index];
        SCOPED_TRACE(std::string(name_of(c.kernel)) + ": " + c.label);
        ScriptedKernel &script = script_of(c.kernel);
        script.createReturnsNull = c.createReturnsNull;
        script.setParamsResult = c.setParamsResult;
        script.getExtensionResult = c.getExtensionResult;
        script.headerSize = c.headerSize;
        script.headerData = kHeaders;

        Instance instance(c.kernel);
        AVCodecContext *ctx = instance.ctx();
        // What the host left in extradata must survive every open that does not import.
        uint8_t *hostHeaders = nullptr;
        // Only global headers of non-zero size are imported. The rows with global headers of 0
        // bytes therefore get host data as well, and the open must leave it alone.
        if (!(c.globalHeader && c.headerSize > 0)) {
            hostHeaders = static_cast<uint8_t *>(av_malloc(4));
            memcpy(hostHeaders, "host", 4);
            ctx->extradata = hostHeaders;
            ctx->extradata_size = 4;
        }
        if (c.globalHeader) ctx->flags |= CODEC_FLAG_GLOBAL_HEADER;

        // The callback's 1 reaches the host as 0, while negative results pass through unchanged.
        bool ready = c.result == 1;
#if VELOSTRA_STAND_IN
        // Counted after the host's extradata is allocated, so that block is in both counts and
        // only what the open itself changes shows up.
        long blocksBefore = lavc53_live_blocks();
#endif
        // Capturing starts right before the open, so that anything traced while registering or
        // setting up the context stays out of the comparison.
        test::TraceCapture trace;
        EXPECT_EQ(instance.open(), ready ? 0 : c.result);
        EXPECT_EQ(trace.lines(), c.trace);
        EXPECT_EQ(call_sequence(script), c.calls);

        const KernelBinding &binding = kernel_binding(c.kernel);
        // The process and the binding must agree: a held library is loaded and named by
        // moduleHandle, and one given back is neither.
        EXPECT_EQ(os::library_loaded(rig::kernel_path(c.kernel)), c.libraryHeld);
        EXPECT_EQ(binding.moduleHandle.load() != nullptr, c.libraryHeld);
        // Entry points are resolved in order and the search stops at the first gap. With missing =
        // 3, slots 1 and 2 are filled and 3, 4 and 5 stay null, although the library itself has
        // been given back.
        if (c.missing > 0) {
            for (int position = 1; position <= 5; ++position)
                EXPECT_EQ(binding.slots[kSupportEncode + position].load() != nullptr, position < c.missing)
                    << "slot " << position;
        }

        // A failed open gives back the staging buffer and kernel encoder it acquired.
        EXPECT_EQ(script.liveEncoders, ready ? 1 : 0);
        if (ready) {
            EncoderPrivate *priv = instance.priv();
            EXPECT_NE(priv->frameBuffer, nullptr);
            EXPECT_EQ(priv->frameBufferSize, 64 * 48 * 3 / 2);
            // coded_frame points into the private block, so it is valid only as long as that block
            // lives; a failed open must leave it null.
            EXPECT_EQ(ctx->coded_frame, &priv->codedPicture);
            EXPECT_EQ(priv->codedPicture.pts, static_cast<int64_t>(AV_NOPTS_VALUE));
            EXPECT_EQ(priv->codedPicture.key_frame, 0);
            EXPECT_EQ(priv->codedPicture.pict_type, AV_PICTURE_TYPE_NONE);
        } else {
            EXPECT_EQ(ctx->priv_data, nullptr) << "libavcodec frees the private block";
            EXPECT_EQ(ctx->coded_frame, nullptr);
#if VELOSTRA_STAND_IN
            EXPECT_EQ(lavc53_live_blocks(), blocksBefore - 1) << "only the private block was live";
#endif
        }

        // A non-null hostHeaders means no import was due, so pointer and size must be the host's
        // own. The rows without it, one per kernel, succeed and import 27 bytes.
        if (hostHeaders != nullptr) {
            EXPECT_EQ(ctx->extradata, hostHeaders);
            EXPECT_EQ(ctx->extradata_size, 4);
        } else if (ready) {
            ASSERT_EQ(ctx->extradata_size, 27);
            EXPECT_EQ(memcmp(ctx->extradata, kHeaders, 27), 0);
            // libavcodec expects extradata to be followed by this many zero bytes, since its
            // bitstream readers may read past the end.
            const uint8_t zeros[FF_INPUT_BUFFER_PADDING_SIZE] = {};
            EXPECT_EQ(memcmp(ctx->extradata + 27, zeros, sizeof zeros), 0) << "padding";
        }

        // The parameters the kernel received, wherever it was asked.
        for (int i = 0; i < script.callCount; ++i) {
            const ScriptedCall &call = script.calls[i];
            if (call.entry != kScriptedSetParams) continue;
            EXPECT_EQ(call.nWidth, 64);
            EXPECT_EQ(call.nHeight, 48);
            EXPECT_EQ(call.nFrameRate, 25);
            // A gop_size of 50 at 25 pictures per second is a key picture every 2 seconds.
            EXPECT_EQ(call.nKeyIntervalSec, 2);
            EXPECT_EQ(call.nBitRate, 1000000);
            EXPECT_EQ(call.nReserved, 0);
            // Nvenc receives 64/48 times the 1:1 sample aspect as a float; Cuda receives 0.
            EXPECT_EQ(call.fAspect, c.kernel == KernelLibrary::Nvenc ? static_cast<float>(64.0 / 48.0) : 0.0f);
        }
        // After a failed open the test frees its own block. av_freep also clears the pointer, and
        // the size is zeroed with it, so the context does not describe freed memory when the
        // instance is destroyed.
        if (!ready && hostHeaders == ctx->extradata) {
            av_freep(&ctx->extradata);
            ctx->extradata_size = 0;
        }
    }
}

}  // namespace
}  // namespace callbacks
