#include "choice.h"

#include <stdio.h>

namespace mf {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// digits hex digits of text from at into *value.
bool hex_field(const std::string &text, size_t at, int digits, uint32_t *value) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = hex_digit(text[at + i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

bool same_word(const std::string &text, const char *word) {
    size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return i == text.size();
}

bool parse_class_id(const std::string &text, ClassId *id) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-')
        return false;
    uint32_t a, b, c, d;
    if (!hex_field(text, 1, 8, &a) || !hex_field(text, 10, 4, &b) || !hex_field(text, 15, 4, &c)) return false;
    id->data1 = a;
    id->data2 = static_cast<uint16_t>(b);
    id->data3 = static_cast<uint16_t>(c);
    for (int i = 0; i < 8; ++i) {
        const size_t at = i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2);
        if (!hex_field(text, at, 2, &d)) return false;
        id->data4[i] = static_cast<uint8_t>(d);
    }
    return true;
}

}  // namespace

std::string class_id_text(const ClassId &id) {
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(id.data1),
             id.data2, id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5],
             id.data4[6], id.data4[7]);
    return text;
}

bool parse_choice(const std::string &text, Choice *choice) {
    *choice = Choice{};
    if (text.empty()) return true;
    if (same_word(text, "hardware")) {
        choice->kind = Choice::Hardware;
        return true;
    }
    if (same_word(text, "software")) {
        choice->kind = Choice::Software;
        return true;
    }
    if (!parse_class_id(text, &choice->id)) return false;
    choice->kind = Choice::Class;
    return true;
}

bool parse_picture_ms(const std::string &text, uint32_t *ms) {
    *ms = kDefaultPictureMs;
    if (text.empty()) return true;
    if (text.size() > 7) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 3600000) return false;
    *ms = value;
    return true;
}

}  // namespace mf
