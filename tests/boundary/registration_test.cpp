// The registration exports as a host calls them: each hands its own record to libavcodec
// once, and none of them, nor loading the module, touches a kernel.
#include <gtest/gtest.h>

#include <ostream>

#include "registry.h"
#include "support/rig.h"
#include "support/scripts.h"
#include "support/trace_capture.h"

namespace {

using boundary::registry_names;
using Names = std::vector<std::string>;

struct Export {
    const char *codecName;
    // A pointer to member, so the constants below can exist before any module is loaded; each test
    // applies it to its own Module.
    velostra_register_fn rig::Module::*registerCodec;
};
const Export kCuda = {"cuda264", &rig::Module::register_cuda_codec};
const Export kNvenc = {"nvenc264", &rig::Module::register_nvenc_codec};

struct RegistrationCase {
    Export own;
    Export other;
};
// GoogleTest finds this by argument-dependent lookup and shows the codec name for a failing case
// instead of the struct's raw bytes.
void PrintTo(const RegistrationCase &c, std::ostream *out) { *out << c.own.codecName; }

class RegisterOnce : public ::testing::TestWithParam<RegistrationCase> {};

// The stand-in appends at the tail and relinks blindly, as libavcodec does: handing it a
// record again once another follows cuts that follower off the list.
TEST_P(RegisterOnce, RepeatedCallsLeaveTheRegistryAsTheFirstLeftIt) {
    const RegistrationCase &c = GetParam();
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    // Static because the registry links the record itself, which must stay valid after the test
    // body returns.
    static AVCodec marker = {};
    marker.name = "marker";

    (module.*c.own.registerCodec)();
    EXPECT_EQ(registry_names(), (Names{c.own.codecName}));
    EXPECT_EQ(avcodec_find_encoder_by_name(c.other.codecName), nullptr) << "the other record was registered too";

    // Gives the record a follower, without which a repeat would go unseen: relinking the tail
    // points it at itself, then sets its next to null, and the list reads the same. With marker
    // behind it, a second registration would leave only the codec's own name.
    avcodec_register(&marker);
    (module.*c.own.registerCodec)();
    (module.*c.own.registerCodec)();
    EXPECT_EQ(registry_names(), (Names{c.own.codecName, "marker"}));

    (module.*c.other.registerCodec)();
    (module.*c.own.registerCodec)();
    // The other export still appends after the repeats, so the two once-only flags are
    // independent; a shared one would leave its name out.
    EXPECT_EQ(registry_names(), (Names{c.own.codecName, "marker", c.other.codecName}));
}

// Each export takes a turn as the one repeated, with the other as the bystander.
INSTANTIATE_TEST_SUITE_P(Exports, RegisterOnce,
                         ::testing::Values(RegistrationCase{kCuda, kNvenc}, RegistrationCase{kNvenc, kCuda}),
                         [](const auto &info) { return std::string(info.param.own.codecName); });

TEST(Registration, SucceedsWithoutKernelsAndTheOpensThenFail) {
    for (int unused : rig::isolated({.cuda = rig::absent(), .nvenc = rig::absent()})) {
        (void)unused;
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        module.register_cuda_codec();
        module.register_nvenc_codec();
        EXPECT_EQ(registry_names(), (Names{"cuda264", "nvenc264"}));
        // Here 0 stands for a kernel that didn't load, since the probes fold that failure into the
        // same value as a negative verdict.
        EXPECT_EQ(module.cuda_encode_support(), 0);
        EXPECT_EQ(module.nvenc_encode_support(), 0);
        for (const char *name : {"cuda264", "nvenc264"}) {
            SCOPED_TRACE(name);
            AVCodec *codec = avcodec_find_encoder_by_name(name);
            ASSERT_NE(codec, nullptr);
            AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
            ASSERT_NE(ctx, nullptr);
            // The same settings open successfully in the descriptor test, where the kernels are
            // present, so the failure below comes from the missing library and not from the
            // picture size or format.
            ctx->width = 64;
            ctx->height = 48;
            ctx->time_base = AVRational{1, 25};
            ctx->pix_fmt = PIX_FMT_YUV420P;
            EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), -1) << "the kernel library did not load";
            // The failed open leaves no codec or private block behind, so the context needs only
            // av_free, without avcodec_close.
            EXPECT_EQ(ctx->codec, nullptr);
            EXPECT_EQ(ctx->priv_data, nullptr);
            av_free(ctx);
        }
    }
}

TEST(ModuleLoad, LoadingAndUnloadingTouchesNoKernelAndTracesNothing) {
    test::reset_scripts();
    // Declared outside the inner scope so that it outlives the module and also catches anything
    // traced while unloading.
    test::TraceCapture trace;
    {
        rig::Module module;
        ASSERT_TRUE(module.loaded());
        // Shows that library_loaded can report true, which gives the false results for the kernels
        // their meaning.
        EXPECT_TRUE(os::library_loaded(rig::module_path()));
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(KernelLibrary::Cuda)));
        EXPECT_FALSE(os::library_loaded(rig::kernel_path(KernelLibrary::Nvenc)));
    }
    EXPECT_FALSE(os::library_loaded(rig::module_path())) << "the host's one load was its only reference";
    EXPECT_FALSE(os::library_loaded(rig::kernel_path(KernelLibrary::Cuda)));
    EXPECT_FALSE(os::library_loaded(rig::kernel_path(KernelLibrary::Nvenc)));
    EXPECT_EQ(trace.lines(), Names{});
    // The counters were reset before the module loaded, so a nonzero count could only come from
    // loading or unloading it.
    for (const ScriptedKernel *script : {&velostra_cuda_script, &velostra_nvenc_script})
        EXPECT_EQ(script->callCount, 0) << "a kernel entry point ran";
    EXPECT_EQ(registry_names(), Names{}) << "loading registered an encoder";
}

}  // namespace
