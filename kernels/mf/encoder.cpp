#include "encoder.h"

#include <objbase.h>

#include <memory>

#include "lines.h"

namespace mf {

namespace {

constexpr Settings kProbe{640, 480, 25, 1, 1000000, 0.0};

// The knobs as read at creation; false with the line's words for a value that is no choice.
bool read_knobs(const std::string &choiceKnob, const std::string &msKnob, Choice *choice, uint32_t *ms,
                std::string &why) {
    if (!parse_choice(choiceKnob, choice)) {
        why = "VELOSTRA_MF_ENCODER \"" + choiceKnob + "\" is none of hardware, software and a CLSID in braces";
        return false;
    }
    if (!parse_picture_ms(msKnob, ms)) {
        why = "VELOSTRA_MF_PICTURE_MS \"" + msKnob + "\" is no number of milliseconds from 1 to 3600000";
        return false;
    }
    return true;
}

}  // namespace

bool Platform::start(std::string &why) {
    if (!com_) {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (!succeeded(hr, "CoInitializeEx(COINIT_MULTITHREADED)", why)) return false;
        com_ = true;
    }
    if (!library_.load(why)) return false;
    if (!started_) {
        if (!succeeded(library_.MFStartup(MF_VERSION, MFSTARTUP_LITE), "MFStartup", why)) return false;
        started_ = true;
    }
    return true;
}

void Platform::stop() noexcept {
    if (started_) library_.MFShutdown();
    started_ = false;
    library_.unload();
    if (com_) CoUninitialize();
    com_ = false;
}

Encoder *Encoder::create() noexcept {
    try {
        std::unique_ptr<Encoder> encoder(new Encoder);
        encoder->choiceKnob_ = knob_value("VELOSTRA_MF_ENCODER");
        encoder->pictureMsKnob_ = knob_value("VELOSTRA_MF_PICTURE_MS");
        return encoder.release();
    } catch (...) {
        return nullptr;
    }
}

Encoder::~Encoder() {
    auto job = [this] {
        session_.close();
        platform_.stop();
    };
    thread_.run(job);
    thread_.stop();
}

bool Encoder::configure(const Settings &s) noexcept {
    const char *entry = kEntryNames.SetParameters;
    std::string why;
    Choice choice;
    uint32_t ms = 0;
    if (!read_knobs(choiceKnob_, pictureMsKnob_, &choice, &ms, why)) return refuse(entry, why);
    if (s.width <= 0 || s.height <= 0 || s.width % 2 != 0 || s.height % 2 != 0 || s.frameRate <= 0 ||
        s.keyIntervalSec <= 0 || s.bitRate < 0 || static_cast<int64_t>(s.width) * s.height > INT32_MAX / 2) {
        return refuse(entry, "refused " + std::to_string(s.width) + "x" + std::to_string(s.height) + " at " +
                                 std::to_string(s.frameRate) + " pictures per second, keys every " +
                                 std::to_string(s.keyIntervalSec) + " s, " + std::to_string(s.bitRate) +
                                 " bit/s: sizes must be even and above 0, rate and key interval above 0, bit rate "
                                 "not negative");
    }
    if (!thread_.start(why)) return refuse(entry, why);
    bool ok = false;
    auto job = [&] {
        opened_ = failed_ = false;
        session_.close();
        try {
            ok = platform_.start(why) && session_.open(platform_.library(), choice, ms, s, why);
        } catch (...) {
            why = "out of memory";
            ok = false;
        }
        if (!ok) session_.close();
        opened_ = ok;
    };
    thread_.run(job);
    return ok || refuse(entry, why);
}

bool Encoder::headers(const uint8_t **data, int32_t *size) noexcept {
    const char *entry = kEntryNames.GetExtensionData;
    if (!opened_ || data == nullptr || size == nullptr)
        return refuse(entry, failed_ ? "no encoder: a picture failed, and its MFT was shut down"
                                     : "no encoder: its parameters were never accepted");
    // Taken at open, and kept: reading them touches nothing of the MFT.
    const std::vector<uint8_t> &headers = session_.headers();
    *data = headers.data();
    *size = static_cast<int32_t>(headers.size());
    return true;
}

bool Encoder::push(const uint8_t *picture, int32_t size, int32_t, Packet *packet) noexcept {
    const char *entry = kEntryNames.PushFrame;
    if (!opened_)
        return refuse(entry, failed_ ? "no encoder: a picture failed, and its MFT was shut down"
                                     : "no encoder: its parameters were never accepted");
    if (picture == nullptr || packet == nullptr) return refuse(entry, "no picture");
    std::string why;
    bool ok = false;
    auto job = [&] {
        try {
            ok = session_.encode(picture, why);
        } catch (...) {
            why = "out of memory";
            ok = false;
        }
        if (!ok) {
            session_.close();
            opened_ = false;
            failed_ = true;
        }
    };
    const int64_t expected = session_.picture_bytes();
    if (size != expected) {
        return refuse(entry, "a picture of " + std::to_string(size) + " bytes, not the " + std::to_string(expected) +
                                 " of " + session_.size_text());
    }
    thread_.run(job);
    if (!ok) return refuse(entry, why);
    packet->data = session_.packet().data();
    packet->size = static_cast<int32_t>(session_.packet().size());
    packet->picType = session_.picture_type();
    return true;
}

int32_t support_encode() noexcept {
    const char *entry = kEntryNames.SupportEncode;
    try {
        std::string why;
        Choice choice;
        uint32_t ms = 0;
        if (!read_knobs(knob_value("VELOSTRA_MF_ENCODER"), knob_value("VELOSTRA_MF_PICTURE_MS"), &choice, &ms, why)) {
            say(entry, "0: " + why);
            return 0;
        }
        nvidia::SessionThread thread;
        if (!thread.start(why)) {
            say(entry, "0: " + why);
            return 0;
        }
        Platform platform;
        Session session;
        std::string name;
        bool ok = false;
        auto job = [&] {
            try {
                ok = platform.start(why) && session.open(platform.library(), choice, ms, kProbe, why);
                if (ok) name = session.name();
            } catch (...) {
                why = "out of memory";
                ok = false;
            }
            session.close();
            platform.stop();
        };
        thread.run(job);
        thread.stop();
        say(entry, ok ? "1: " + name + " opens H.264 streams" : "0: " + why);
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace mf
