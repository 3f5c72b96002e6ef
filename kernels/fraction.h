// The fraction nearest a value, with both terms within the 16 bits that the H.264 VUI's
// sample aspect and NVENC's display aspect fields hold.
#pragma once

#include <math.h>

// False for a value that is not positive and finite, or that no such fraction comes near.
inline bool nearest_fraction16(double value, long *num, long *den) {
    if (!(value > 0) || !isfinite(value)) return false;
    // Continued-fraction convergents; the value comes from a float, so stop once the
    // fraction is as close as a float can tell.
    long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = value;
    for (int i = 0; i < 40; ++i) {
        const double whole = floor(x);
        if (whole > 65535) break;
        const long p2 = static_cast<long>(whole) * p1 + p0;
        const long q2 = static_cast<long>(whole) * q1 + q0;
        if (p2 > 65535 || q2 > 65535) break;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        if (fabs(static_cast<double>(p1) / q1 - value) <= value * 1e-6) break;
        x = 1 / (x - whole);
    }
    if (p1 <= 0 || q1 <= 0) return false;
    *num = p1;
    *den = q1;
    return true;
}
