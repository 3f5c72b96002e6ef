// The stream headers out of H.264 bytes in Annex-B form: every sequence and picture parameter
// set (NAL unit types 7 and 8), each behind a four-byte start code, in the order found. An
// encoder's sequence header attribute holds them so, and so does its first key picture when
// the attribute comes late or never.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace mf {

// Appends the parameter sets of data to headers; true when at least one of each was found.
// Bytes before the first start code, and empty NAL units, are passed over.
bool parameter_sets(const uint8_t *data, size_t size, std::vector<uint8_t> *headers);

}  // namespace mf
