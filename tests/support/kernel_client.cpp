/*
 * Drives one loaded kernel through a single neutral interface. The constructor fills entries_ in
 * slot order; each forwarding method then picks the Calls instantiation for kernel_, which casts
 * the slot to its contract's function type and copies between Params or Packet and the contract's
 * own record. Slots are called without a null check, so a client may be used only once loaded() is
 * true, and load_kernel returns no other kind. The encoder from create is passed back into the
 * later calls and stays the caller's to close.
 */
#include "support/kernel_client.h"

#include <gtest/gtest.h>

#include "support/kernels.h"

namespace test {
namespace {

// The calls over one contract's records; the entries are bound in slot order.
template <KernelLibrary K>
struct Calls {
    using C = Contract<K>;
    // The cast checks nothing: Fn has to be the type of the function in that slot, so the numbers
    // 0 to 5 below must follow the order of entry_names.
    template <typename Fn>
    static Fn at(void *const *entries, int slot) {
        return reinterpret_cast<Fn>(entries[slot]);
    }
    static int32_t support(void *const *e) { return at<typename C::SupportEncodeFn>(e, 0)(); }
    static void *create(void *const *e) { return at<typename C::CreateEncoderFn>(e, 1)(); }
    static int32_t set_params(void *const *e, void *encoder, const Params &p) {
        // Zeroed first, so a record field that is not set below reaches the kernel as zero.
        typename C::KernelParams record = {};
        record.nWidth = p.width;
        record.nHeight = p.height;
        record.nFrameRate = p.frameRate;
        record.nKeyIntervalSec = p.keyIntervalSec;
        record.nBitRate = p.bitRate;
        // The test depends on the template argument, so for a contract whose record has no fAspect
        // the assignment is dropped instead of failing to compile.
        if constexpr (requires { record.fAspect; }) record.fAspect = p.aspect;
        return at<typename C::SetParametersFn>(e, 2)(encoder, &record);
    }
    static int32_t headers(void *const *e, void *encoder, const uint8_t **data, int32_t *size) {
        // Starts empty, so a kernel that writes nothing yields null and 0. Both outputs are
        // overwritten whatever the result says.
        typename C::ExtraData record = {};
        int32_t result = at<typename C::GetExtensionDataFn>(e, 3)(encoder, &record);
        *data = record.pData;
        *size = record.size;
        return result;
    }
    static int32_t push(void *const *e, void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                        Packet *packet) {
        constexpr int32_t kUnset = -12345;
        // The pointer starts null and the four integers at -12345. If the kernel leaves the size
        // alone, the caller sees -12345, which the size > 0 test in KernelClient::push turns away.
        typename C::KernelPacket record{nullptr, kUnset, kUnset, kUnset, kUnset};
        int32_t result = at<typename C::PushFrameFn>(e, 4)(encoder, picture, size, timeStamp, &record);
        packet->data = record.pBuffer;
        packet->size = record.nBufSize;
        packet->picType = record.nPicType;
        packet->dts = record.nDts;
        return result;
    }
    static void close(void *const *e, void *encoder) { at<typename C::CloseEncoderFn>(e, 5)(encoder); }
};

}  // namespace

// kernel_ is known only at run time while Calls needs a constant, so both branches are compiled
// and their return types must agree. __VA_OPT__ drops the comma for calls without further
// arguments, such as support.
#define TEST_KERNEL_CALL_(call, ...)                                                    \
    (kernel_ == KernelLibrary::Cuda ? Calls<KernelLibrary::Cuda>::call(entries_ __VA_OPT__(, ) __VA_ARGS__) \
                                    : Calls<KernelLibrary::Nvenc>::call(entries_ __VA_OPT__(, ) __VA_ARGS__))

std::string case_name(KernelLibrary kernel) { return kernel == KernelLibrary::Cuda ? "Cuda" : "Nvenc"; }

// The directory is joined as it stands, so it must end in a separator. library_ opens path_, which
// therefore has to stay declared before it in the class.
KernelClient::KernelClient(KernelLibrary kernel, const std::string &directory)
    : kernel_(kernel), path_(directory + os::library_file_name(library_name(kernel))), library_(path_) {
    if (!library_.loaded()) {
        ADD_FAILURE() << "cannot load " << path_ << ": " << os::load_error();
        return;
    }
    const char *const *names = entry_names(kernel);
    // The loop goes on after a missing entry, so one run reports each absent name, and a single
    // gap keeps the client unbound.
    bool all = true;
    for (int i = 0; i < 6; ++i) {
        entries_[i] = library_.symbol(names[i]);
        if (entries_[i] == nullptr) {
            ADD_FAILURE() << path_ << " lacks " << names[i];
            all = false;
        }
    }
    bound_ = all;
}

std::string KernelClient::name() const { return library_name(kernel_); }

int32_t KernelClient::support() const { return TEST_KERNEL_CALL_(support); }

void *KernelClient::create() const { return TEST_KERNEL_CALL_(create); }

int32_t KernelClient::set_params(void *encoder, const Params &params) const {
    return TEST_KERNEL_CALL_(set_params, encoder, params);
}

int32_t KernelClient::headers(void *encoder, const uint8_t **data, int32_t *size) const {
    return TEST_KERNEL_CALL_(headers, encoder, data, size);
}

int32_t KernelClient::headers(void *encoder, std::vector<uint8_t> *bytes) const {
    const uint8_t *data = nullptr;
    int32_t size = 0;
    int32_t result = headers(encoder, &data, &size);
    // A result of -1 with data set is copied for the CUDA kernel but not for the NVENC one. When
    // nothing is copied, bytes keeps its former content.
    bool given = kernel_ == KernelLibrary::Cuda ? result != 0 : result > 0;
    if (given && data != nullptr && size > 0) bytes->assign(data, data + size);
    return result;
}

int32_t KernelClient::push_in_place(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                                    Packet *packet) const {
    return TEST_KERNEL_CALL_(push, encoder, picture, size, timeStamp, packet);
}

int32_t KernelClient::push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) const {
    int32_t result = push_in_place(encoder, picture, size, timeStamp, packet);
    // The other branch clears bytes, so a Packet reused across pushes does not show the previous
    // packet's content when this push gave none.
    if (result > 0 && packet->data != nullptr && packet->size > 0) {
        packet->bytes.assign(packet->data, packet->data + packet->size);
    } else {
        packet->bytes.clear();
    }
    return result;
}

void KernelClient::close(void *encoder) const { TEST_KERNEL_CALL_(close, encoder); }

#undef TEST_KERNEL_CALL_

std::unique_ptr<KernelClient> load_kernel(KernelLibrary kernel, const std::string &directory) {
    std::unique_ptr<KernelClient> client(new KernelClient(kernel, directory));
    // The constructor has already recorded the failure; dropping the client here also unloads a
    // library that lacked an entry.
    if (!client->loaded()) return nullptr;
    return client;
}

}  // namespace test
