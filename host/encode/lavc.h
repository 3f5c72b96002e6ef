// libavcodec 53 and libavutil 51, the stand-in or a real FFmpeg 0.9/0.10 tree: C headers
// that need INT64_C from C++.
#pragma once

#ifndef __STDC_CONSTANT_MACROS
#define __STDC_CONSTANT_MACROS
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}
