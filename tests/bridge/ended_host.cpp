// A host that is ended from outside: it loads the module beside it, opens both encoders
// through the kernel pair there (the bridge, in the tests that start it), names its helpers
// ("helper <id>"), says "pushing" and pushes pictures through both without end. Exit codes:
// 2 no module, 3 an open failed, 4 a picture failed.
#include <stdio.h>
#include <string.h>

#include "support/host_encoder.h"
#include "support/os.h"
#include "support/rig.h"

int main() {
    rig::Module module;
    if (!module.loaded()) return 2;
    module.register_cuda_codec();
    module.register_nvenc_codec();
    test::HostEncoder cuda("cuda264", 64, 48), nvenc("nvenc264", 64, 48);
    if (cuda.open() != 0 || nvenc.open() != 0) return 3;
    memset(cuda.picture(), 0x60, size_t(cuda.picture_size()));
    memset(nvenc.picture(), 0xa0, size_t(nvenc.picture_size()));
    for (int id : os::child_processes()) printf("helper %d\n", id);
    printf("pushing\n");
    fflush(stdout);
    for (int64_t pts = 0;; ++pts)
        if (cuda.encode(pts) <= 0 || nvenc.encode(pts) <= 0) return 4;
}
