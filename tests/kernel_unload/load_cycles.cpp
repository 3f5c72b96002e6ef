// Loads and frees one library again and again in a process of its own, as a host that opens
// and closes encoders loads and frees its kernel, and tells whether the process got back what
// each cycle took: its handles (natively its descriptors) and, on Windows, its TLS slots (the
// index the next one would get). With an entry point named, each cycle also calls it (a
// kernel's SupportEncode: the library at work, its locks taken, between load and free). The
// first cycle's costs are the process's and are left out.
//   load_cycles <library> <cycles> [entry point]
// Exit 0 when both figures end where they began, 1 when not, 2 when a load or call fails.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "support/os.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: load_cycles <library> <cycles> [entry point]\n");
        return 2;
    }
    const char *entry = argc == 4 ? argv[3] : nullptr;
    const std::string path = os::local_path(argv[1]);
    const int cycles = atoi(argv[2]);
    int32_t answer = 0;
    auto cycle = [&](int i) {
        void *library = os::load_library(path);
        if (library == nullptr) {
            fprintf(stderr, "load %d of %s failed: %s\n", i, path.c_str(), os::load_error().c_str());
            return false;
        }
        bool called = true;
        if (entry != nullptr) {
            auto *call = reinterpret_cast<int32_t (*)(void)>(os::library_symbol(library, entry));
            if (call != nullptr)
                answer = call();
            else
                fprintf(stderr, "%s has no %s\n", path.c_str(), entry);
            called = call != nullptr;
        }
        os::free_library(library);
        return called;
    };
    if (!cycle(0)) return 2;
    const int handles = os::open_handles(), tls = os::next_tls_index();
    for (int i = 1; i <= cycles; ++i) {
        if (!cycle(i)) return 2;
    }
    const int handlesAfter = os::open_handles(), tlsAfter = os::next_tls_index();
    printf("%s: %d cycles: handles %d -> %d, next TLS index %d -> %d\n", path.c_str(), cycles, handles, handlesAfter,
           tls, tlsAfter);
    if (entry != nullptr) printf("each cycle called %s, which last answered %d\n", entry, int(answer));
    return handles > 0 && handlesAfter == handles && tlsAfter == tls ? 0 : 1;
}
