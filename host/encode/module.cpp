/*
 * Loads the module library from a given directory and fills four function pointers from its
 * exports, throwing Failure at the first step that does not work, so a constructed object has all
 * four set.
 */
#include "module.h"

#include "failure.h"
#include "os/host_os.h"

namespace {

// The cast checks nothing, so Function must match the export's real signature.
template <typename Function>
Function bind(host_os::Library library, const std::string &path, const char *name) {
    void *address = host_os::find_symbol(library, name);
    if (address == nullptr) throw Failure("the module " + path + " lacks the export " + name + ".");
    return reinterpret_cast<Function>(address);
}

}  // namespace

VelostraModule::VelostraModule(const std::string &directory) {
    // The directory must already end in a separator, since the file name is appended as is.
    std::string path = directory + host_os::kModuleFileName;
    if (!host_os::file_exists(path)) throw Failure("the module " + path + " is missing.");
    std::string error;
    host_os::Library library = host_os::load_library(path, error);
    if (library == nullptr) throw Failure("the module " + path + " did not load (" + error + ").");
    cuda_encode_support = bind<velostra_support_fn>(library, path, "cuda_encode_support");
    nvenc_encode_support = bind<velostra_support_fn>(library, path, "nvenc_encode_support");
    register_cuda_codec = bind<velostra_register_fn>(library, path, "register_cuda_codec");
    register_nvenc_codec = bind<velostra_register_fn>(library, path, "register_nvenc_codec");
}
