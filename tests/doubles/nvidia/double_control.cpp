#include "double_control.h"

#include "support/os.h"

namespace nvdouble_test {

DriverDouble::DriverDouble() {
    encode_ = os::load_system_library(os::kEncodeDriverFile);
    if (!encode_) error_ = std::string(os::kEncodeDriverFile) + " does not load: " + os::load_error();
    cuda_ = os::load_system_library(os::kCudaDriverFile);
    if (!cuda_) error_ += std::string(error_.empty() ? "" : "; ") + os::kCudaDriverFile + " does not load: " + os::load_error();
    if (loaded() && !encode_symbol("NvDoubleConfigure")) error_ = std::string(os::kEncodeDriverFile) + " is not the double";
}

DriverDouble::~DriverDouble() {
    if (encode_) os::free_library(encode_);
    if (cuda_) os::free_library(cuda_);
}

void *DriverDouble::encode_symbol(const char *name) const { return encode_ ? os::library_symbol(encode_, name) : nullptr; }
void *DriverDouble::cuda_symbol(const char *name) const { return cuda_ ? os::library_symbol(cuda_, name) : nullptr; }

std::string DriverDouble::encode_path() const {
    void *symbol = encode_symbol("NvEncodeAPICreateInstance");
    return symbol ? os::library_of(symbol) : std::string();
}

int DriverDouble::configure(const char *options) {
    auto f = reinterpret_cast<int (*)(const char *)>(encode_symbol("NvDoubleConfigure"));
    return f ? f(options) : -2;
}

int DriverDouble::live(const char *what) {
    auto f = reinterpret_cast<int (*)(const char *)>(encode_symbol("NvDoubleLive"));
    return f ? f(what) : -2;
}

int DriverDouble::calls(const char *function) {
    auto f = reinterpret_cast<int (*)(const char *)>(encode_symbol("NvDoubleCalls"));
    return f ? f(function) : -2;
}

std::string DriverDouble::violation() {
    auto f = reinterpret_cast<const char *(*)(void)>(encode_symbol("NvDoubleViolation"));
    return f ? f() : "(the double is not loaded)";
}

int DriverDouble::mappings(const char *what) {
    auto f = reinterpret_cast<int (*)(const char *)>(encode_symbol("NvDoubleMappings"));
    return f ? f(what) : -2;
}

std::string DriverDouble::last_init() {
    auto f = reinterpret_cast<const char *(*)(void)>(encode_symbol("NvDoubleLastInit"));
    return f ? f() : "";
}

std::string DriverDouble::leftovers() {
    std::string text;
    for (const char *what : {"contexts", "sessions", "input_buffers", "bitstream_buffers", "locks"}) {
        const int n = live(what);
        if (n != 0) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    }
    return text;
}

}  // namespace nvdouble_test
