/*
 * Loads a built kernel library and puts its C entry points behind the Kernel interface, so that
 * tests need not know the structures of either kernel. load() picks the template instance for the
 * kernel asked for, which opens the library and binds six functions by name, giving null if a step
 * fails. From then on each call fills the kernel's own structure, forwards to the bound function
 * and copies results into the caller's memory.
 */
#include "kernel_under_test.h"

#include <gtest/gtest.h>

#include "support/kernels.h"
#include "support/os.h"
#include "support/rig.h"

namespace lossless_test {

namespace {

// Fails the calling test when the entry point is missing.
template <typename Fn>
bool bind(const os::Library &library, const char *name, Fn *fn) {
    *fn = reinterpret_cast<Fn>(library.symbol(name));
    // An EXPECT, since an ASSERT returns void and cannot stand in a function that returns bool.
    // The result tells the caller instead.
    EXPECT_NE(*fn, nullptr) << "entry point " << name << " missing";
    return *fn != nullptr;
}

// Starts from the test executable's directory, so the current directory does not matter.
std::string kernel_path(const char *base) {
    return rig::exe_dir() + ".." + os::kSeparator + "kernels" + os::kSeparator + "lossless" + os::kSeparator +
           os::library_file_name(base);
}

// Contract supplies the structures and function types of kernel K, and one body serves both
// kernels.
template <KernelLibrary K>
class ContractKernel : public Kernel {
    using C = test::Contract<K>;

public:
    static std::unique_ptr<Kernel> load() {
        // The constructor is private, out of reach for make_unique, so the object is made with new
        // here.
        std::unique_ptr<ContractKernel> k(new ContractKernel);
        if (!k->library_.loaded()) {
            ADD_FAILURE() << "cannot load " << kernel_path(test::library_name(K));
            return nullptr;
        }
        const os::Library &library = k->library_;
        const char *const *names = test::entry_names(K);
        // Joined with & and not &&, so that binding goes on after a failure and one run reports
        // each missing entry. The indexes follow the order of entry_names: support, create, set
        // parameters, headers, push, close.
        bool ok = bind(library, names[0], &k->support_) & bind(library, names[1], &k->create_) &
                  bind(library, names[2], &k->set_) & bind(library, names[3], &k->headers_) &
                  bind(library, names[4], &k->push_) & bind(library, names[5], &k->close_);
        return ok ? std::move(k) : nullptr;
    }
    std::string name() const override { return test::library_name(K); }
    int32_t support() override { return support_(); }
    void *create() override { return create_(); }
    int32_t set_params(void *encoder, int32_t width, int32_t height, int32_t frameRate) override {
        // Zeroed first, so a field not set below reaches the kernel as 0.
        typename C::KernelParams params = {};
        params.nWidth = width;
        params.nHeight = height;
        params.nFrameRate = frameRate;
        params.nKeyIntervalSec = 1;
        params.nBitRate = 200000;
        // Compiled in only for a contract whose parameters have fAspect. Tests pass a height of 0
        // on purpose, which must not become a division by zero; 64x48 gives about 1.33.
        if constexpr (requires { params.fAspect; }) params.fAspect = height > 0 ? float(double(width) / height) : 0.0f;
        return set_(encoder, &params);
    }
    int32_t headers(void *encoder, std::vector<uint8_t> *bytes) override {
        typename C::ExtraData extra = {};
        int32_t result = headers_(encoder, &extra);
        // The NVENC kernel's reading of the result is the stricter one.
        bool given = K == KernelLibrary::Cuda ? result != 0 : result > 0;
        // Without headers the caller's vector keeps its old content, so a test has to look at the
        // result first. A result of -1 counts as given for Cuda but not for NVENC.
        if (given && extra.size > 0) bytes->assign(extra.pData, extra.pData + extra.size);
        return result;
    }
    int32_t push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) override {
        typename C::KernelPacket raw = {};
        int32_t result = push_(encoder, picture, size, timeStamp, &raw);
        // The raw packet is read only after a positive result; on a refusal the caller's Packet
        // stays untouched. The bytes are copied, so they do not depend on what the kernel later
        // does with its buffer.
        if (result > 0) {
            packet->bytes.assign(raw.pBuffer, raw.pBuffer + raw.nBufSize);
            packet->picType = raw.nPicType;
            packet->dts = raw.nDts;
        }
        return result;
    }
    void close(void *encoder) override { close_(encoder); }

private:
    ContractKernel() : library_(kernel_path(test::library_name(K))) {}
    // The function pointers below lead into this library, so it is held for as long as they are.
    os::Library library_;
    typename C::SupportEncodeFn support_ = nullptr;
    typename C::CreateEncoderFn create_ = nullptr;
    typename C::SetParametersFn set_ = nullptr;
    typename C::GetExtensionDataFn headers_ = nullptr;
    typename C::PushFrameFn push_ = nullptr;
    typename C::CloseEncoderFn close_ = nullptr;
};

}  // namespace

std::unique_ptr<Kernel> load(KernelLibrary which) {
    return which == KernelLibrary::Cuda ? ContractKernel<KernelLibrary::Cuda>::load() : ContractKernel<KernelLibrary::Nvenc>::load();
}

}  // namespace lossless_test
