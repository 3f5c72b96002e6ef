// A program planted under the helper's name where the bridge must never look for one (the
// host's current folder): run, it leaves a mark beside itself, "<its own path>.ran".
#include <stdio.h>

#include "support/os.h"

int main() {
    FILE *mark = fopen((os::executable_path() + ".ran").c_str(), "w");
    if (mark != nullptr) fclose(mark);
    return 4;
}
