// Which encoder MFT a user asks for (VELOSTRA_MF_ENCODER), and the waiting bound of a picture
// (VELOSTRA_MF_PICTURE_MS): parsed here, free of any platform, so that a bad value is refused
// before Media Foundation is touched.
#pragma once

#include <stdint.h>

#include <string>

namespace mf {

// A CLSID as its four fields, in the registry's textual form's order.
struct ClassId {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    bool operator==(const ClassId &) const = default;
};

// "{5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1}": upper-case, braces, as the registry writes it.
std::string class_id_text(const ClassId &id);

struct Choice {
    enum Kind { Any, Hardware, Software, Class } kind = Any;
    ClassId id;  // for Class
};

// Unset or empty: any; "hardware", "software" (any case), or a CLSID in braces (any case);
// false for anything else.
bool parse_choice(const std::string &text, Choice *choice);

// Unset or empty: the default; else a whole number of milliseconds from 1 to 3,600,000.
constexpr uint32_t kDefaultPictureMs = 5000;
bool parse_picture_ms(const std::string &text, uint32_t *ms);

}  // namespace mf
