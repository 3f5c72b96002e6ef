// A failure the program reports as one sentence, exiting with 1.
#pragma once

#include <stdexcept>

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bad input after the Y4M header: the pictures before it still count.
struct InputError : Failure {
    using Failure::Failure;
};
