// TraceLine: the module's one diagnostic facility. The formatted text goes whole to the
// debugger output channel, with nothing added and nowhere else.
#pragma once

void TraceLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
