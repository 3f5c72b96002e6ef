// The lock manager every threaded lavc 53 host registers (av_lockmgr_register), over
// std::mutex.
#pragma once

#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

// Serves lavc's four lock operations on the slot it passes: create stores a new mutex there,
// destroy deletes it and nulls the slot. A failed allocation or unknown operation returns 1,
// success 0.
inline int lavc_lock_manager(void **mutex, enum AVLockOp op) {
    switch (op) {
    case AV_LOCK_CREATE: *mutex = new (std::nothrow) std::mutex; return *mutex ? 0 : 1;
    case AV_LOCK_OBTAIN: static_cast<std::mutex *>(*mutex)->lock(); return 0;
    case AV_LOCK_RELEASE: static_cast<std::mutex *>(*mutex)->unlock(); return 0;
    case AV_LOCK_DESTROY: delete static_cast<std::mutex *>(*mutex); *mutex = nullptr; return 0;
    }
    return 1;
}
