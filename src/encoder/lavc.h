// libavcodec 53 as the module sees it. The real FFmpeg headers are C without linkage
// guards and need the C99 constant macros in C++.
#pragma once

#ifndef __STDC_CONSTANT_MACROS
#define __STDC_CONSTANT_MACROS
#endif
#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}
