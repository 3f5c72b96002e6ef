// The NVENC half of the driver double (nvEncodeAPI.dll, libnvidia-encode.so.1), written
// from nvEncodeAPI.h (API 11.1): H.264 only, synchronous, no B pictures. Strict where the
// header is: struct versions, the session's apiVersion, the order of calls and the pairing
// of locks are checked, and a client fault is answered with the header's error code and
// recorded (NvDoubleViolation). Its pictures are I_PCM macroblocks, so a decoder gives back
// exactly what was pushed.
#include <nvEncodeAPI.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "double_state.h"
#include "pcm_stream_extended.h"

int *nvdouble::machine_sessions(std::string *problem) {
    static MachineCount machine;  // mapped at the first open; a new count is 0
    if (problem != nullptr) *problem = machine.problem;
    return machine.count;
}

namespace {

nvdouble::State &state() {
    static nvdouble::State s(NV_ENC_ERR_GENERIC);
    return s;
}

struct Loaded {
    Loaded() {
        nvdouble::count_mapping("encode_loads");
        state().load_environment();
    }
    ~Loaded() { nvdouble::count_mapping("encode_unloads"); }
} gLoaded;

constexpr uint8_t kSentinel = 0xE7;   // the padding beyond each row, and the guard after the planes
constexpr uint8_t kUnwritten = 0x3C;  // the picture area of a new buffer
constexpr size_t kGuard = 256;

struct Session;

struct InputBuffer {
    Session *owner;
    NV_ENC_BUFFER_FORMAT format;  // NV12 or IYUV
    uint32_t width, height, pitch;
    uint8_t *memory;
    size_t size;  // the planes, without the guard
    bool locked = false;
};

struct BitstreamBuffer {
    Session *owner;
    std::vector<uint8_t> data;
    bool pending = false;  // holds a picture not read yet
    bool locked = false;
    NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
    uint64_t timeStamp = 0, duration = 0;
    uint32_t frameIdx = 0;
};

enum class Phase { Open, Initialized, Failed };

struct Session {
    void *context;
    Phase phase;
    bool h264 = true;        // its device lists H.264
    bool enumerated = false;  // nvEncGetInputFormats was asked
    // The header ties nvEncGetSequenceParams to the thread that calls nvEncEncodePicture.
    std::thread::id headersThread, encodeThread;  // default: not called yet
    // From nvEncInitializeEncoder.
    uint32_t width = 0, height = 0;
    uint32_t gop = 0, idrPeriod = 0;
    bool repeatHeaders = false, noHeaders = false, ptd = true;
    lossless::ExtendedPcmStream stream;
    uint64_t pictures = 0;  // encoded so far
    uint64_t sinceIdr = 0;  // pictures since the last IDR one
    uint64_t flushes = 0;
    std::set<InputBuffer *> inputs;
    std::set<BitstreamBuffer *> outputs;
    std::deque<BitstreamBuffer *> pending;  // in the order they were encoded into
    std::vector<uint8_t> chroma;  // NV12's chroma as two planes, for the stream
};

std::mutex gMutex;
std::set<Session *> gSessions;
int gOpenSessions = 0;  // this process's sessions that count against the cap

// A place under the cap, taken with gMutex held: among this process's sessions, or where
// VELOSTRA_NVDOUBLE_MACHINE names a machine, among all of its processes' (a real driver caps
// the sessions of the whole computer). `machine` is nvdouble::machine_sessions().
bool take_place(int *machine, int cap) {
    if (!machine) {
        if (gOpenSessions >= cap) return false;
    } else {
        int now = __atomic_load_n(machine, __ATOMIC_ACQUIRE);
        do {
            if (now >= cap) return false;
        } while (!__atomic_compare_exchange_n(machine, &now, now + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    }
    ++gOpenSessions;
    return true;
}

void give_place() {
    --gOpenSessions;
    if (int *machine = nvdouble::machine_sessions(nullptr)) __atomic_sub_fetch(machine, 1, __ATOMIC_ACQ_REL);
}

std::string gLastInit;

bool same(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

const GUID *const kPresets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                                &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                                &NV_ENC_PRESET_P7_GUID};
constexpr int kPresetCount = 7;

int preset_number(const GUID &guid) {
    for (int i = 0; i < kPresetCount; ++i)
        if (same(guid, *kPresets[i])) return i + 1;
    return 0;
}

struct Profile {
    const GUID *guid;
    const char *name;
};
const Profile kProfiles[] = {
    {&NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID, "auto"},
    {&NV_ENC_H264_PROFILE_BASELINE_GUID, "baseline"},
    {&NV_ENC_H264_PROFILE_MAIN_GUID, "main"},
    {&NV_ENC_H264_PROFILE_HIGH_GUID, "high"},
    {&NV_ENC_H264_PROFILE_PROGRESSIVE_HIGH_GUID, "progressive-high"},
    {&NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID, "constrained-high"},
};
// The ones nvEncGetEncodeProfileGUIDs lists.
const GUID *const kListedProfiles[] = {&NV_ENC_H264_PROFILE_BASELINE_GUID, &NV_ENC_H264_PROFILE_MAIN_GUID,
                                       &NV_ENC_H264_PROFILE_HIGH_GUID};

const char *profile_name(const GUID &guid) {
    for (const Profile &p : kProfiles)
        if (same(guid, *p.guid)) return p.name;
    return nullptr;
}

const char *tuning_name(uint32_t tuning) {
    switch (tuning) {
    case NV_ENC_TUNING_INFO_HIGH_QUALITY: return "hq";
    case NV_ENC_TUNING_INFO_LOW_LATENCY: return "ll";
    case NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY: return "ull";
    case NV_ENC_TUNING_INFO_LOSSLESS: return "lossless";
    default: return nullptr;
    }
}

const char *format_name(uint32_t format) {
    switch (format) {
    case NV_ENC_BUFFER_FORMAT_UNDEFINED: return "undefined";
    case NV_ENC_BUFFER_FORMAT_NV12: return "nv12";
    case NV_ENC_BUFFER_FORMAT_YV12: return "yv12";
    case NV_ENC_BUFFER_FORMAT_IYUV: return "iyuv";
    case NV_ENC_BUFFER_FORMAT_YUV444: return "yuv444";
    default: return "other";
    }
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

// Why the last call was refused, for nvEncGetLastErrorString.
std::mutex gErrorMutex;
std::string gLastError;

// A refusal of what this device cannot do, or of what the test told it to fail.
NVENCSTATUS refused(const char *function, const std::string &what, NVENCSTATUS code) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gLastError = std::string(function) + ": " + what;
    return code;
}

// Each injected failure has a text of its own, so a test can see that this one arrived.
NVENCSTATUS injection(const char *function, int value, int call) {
    return refused(function,
                   "failure injected by VELOSTRA_NVDOUBLE (fail=" + std::string(function) + ":" + std::to_string(call) + ")",
                   static_cast<NVENCSTATUS>(value));
}

// A client fault: refused, and recorded for NvDoubleViolation.
NVENCSTATUS violation(const char *function, const std::string &what, NVENCSTATUS code) {
    state().violation(std::string(function) + ": " + what);
    return refused(function, what, code);
}

bool version_ok(const char *function, const char *structName, uint32_t version, uint32_t expected,
                NVENCSTATUS *out) {
    if (version == expected) return true;
    *out = violation(function,
                     std::string(structName) + ".version is " + hex(version) + ", the header's is " + hex(expected),
                     NV_ENC_ERR_INVALID_VERSION);
    return false;
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Counts the call; a failure injected for it is in `fails` and `injected`.
#define ENTER(name)                                                        \
    static const char *const kFunction = name;                             \
    int injected = 0, injectedCall = 0;                                    \
    const bool fails = state().count_call(name, &injected, &injectedCall); \
    (void)kFunction, (void)fails, (void)injectedCall


enum class Need { Open, Initialized };

// The session behind a handle, under gMutex. A dead or foreign handle is a violation, and
// so is a call the session's phase does not allow.
bool session_of(const char *function, void *encoder, Need need, Session **out, NVENCSTATUS *status) {
    auto *session = static_cast<Session *>(encoder);
    if (!session || !gSessions.count(session)) {
        *status = violation(function, session ? "not a live encode session" : "the encoder is NULL",
                            NV_ENC_ERR_INVALID_PTR);
        return false;
    }
    if (session->phase == Phase::Failed) {
        *status = violation(function, "the session failed to open; only nvEncDestroyEncoder may follow",
                            NV_ENC_ERR_INVALID_CALL);
        return false;
    }
    if (need == Need::Initialized && session->phase != Phase::Initialized) {
        *status = violation(function, "called before nvEncInitializeEncoder", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
        return false;
    }
    *out = session;
    return true;
}

// ENTER, then gMutex and the session behind the entry's `encoder` argument in s; a call
// the handle or the session's phase does not allow returns the violation's status. r is
// there for the entry's later checks.
#define ENTER_SESSION(name, need)                                   \
    ENTER(name);                                                    \
    std::lock_guard<std::mutex> lock(gMutex);                       \
    Session *s;                                                     \
    NVENCSTATUS r;                                                  \
    if (!session_of(kFunction, encoder, Need::need, &s, &r)) return r

// The codec GUID of a call: H.264 only, and only on a session whose device lists it.
bool h264_ok(const char *function, const Session *s, const GUID &codec, NVENCSTATUS *status) {
    if (!same(codec, NV_ENC_CODEC_H264_GUID)) *status = refused(function, "H.264 only", NV_ENC_ERR_INVALID_PARAM);
    else if (!s->h264)
        *status = violation(function, "this device's session does not list H.264 (nvEncGetEncodeGUIDs)", NV_ENC_ERR_INVALID_PARAM);
    else return true;
    return false;
}

// What nvEncGetInputFormats offers, NV12 first.
std::vector<NV_ENC_BUFFER_FORMAT> offered_formats() {
    const nvdouble::Options o = state().options();
    std::vector<NV_ENC_BUFFER_FORMAT> formats;
    if (o.nv12) formats.push_back(NV_ENC_BUFFER_FORMAT_NV12);
    if (o.iyuv) formats.push_back(NV_ENC_BUFFER_FORMAT_IYUV);
    if (o.yv12) formats.push_back(NV_ENC_BUFFER_FORMAT_YV12);
    return formats;
}

bool offered(uint32_t format) {
    const std::vector<NV_ENC_BUFFER_FORMAT> formats = offered_formats();
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

InputBuffer *input_of(Session *s, void *handle) {
    auto *b = static_cast<InputBuffer *>(handle);
    return s->inputs.count(b) ? b : nullptr;
}

BitstreamBuffer *output_of(Session *s, void *handle) {
    auto *b = static_cast<BitstreamBuffer *>(handle);
    return s->outputs.count(b) ? b : nullptr;
}

// The layout of an input buffer below its pitch: Y rows at the pitch, then for NV12 one
// plane of interleaved U and V rows at the same pitch, for IYUV a U and a V plane at half of
// it.
struct Layout {
    size_t lumaSize, chromaPitch, chromaHeight, chromaSize;
    int chromaPlanes;
    size_t chromaRow;  // the bytes of a chroma row that hold the picture
};
Layout layout_of(const InputBuffer &b) {
    Layout l;
    const bool nv12 = b.format == NV_ENC_BUFFER_FORMAT_NV12;
    l.lumaSize = size_t(b.pitch) * b.height;
    l.chromaPitch = nv12 ? b.pitch : b.pitch / 2;
    l.chromaHeight = (b.height + 1) / 2;
    l.chromaSize = l.chromaPitch * l.chromaHeight;
    l.chromaPlanes = nv12 ? 1 : 2;
    l.chromaRow = (nv12 ? 2 : 1) * size_t((b.width + 1) / 2);
    return l;
}

// The first byte beyond a row's width, or after the planes, that is not the sentinel; -1.
long first_touched_padding(const InputBuffer &b, std::string *where) {
    const Layout l = layout_of(b);
    const size_t chromaWidth = l.chromaRow;
    const bool nv12 = l.chromaPlanes == 1;
    for (uint32_t r = 0; r < b.height; ++r) {
        const uint8_t *row = b.memory + size_t(r) * b.pitch;
        for (size_t c = b.width; c < b.pitch; ++c)
            if (row[c] != kSentinel) {
                *where = "luma row " + std::to_string(r) + ", byte " + std::to_string(c);
                return long(row - b.memory + c);
            }
    }
    for (int plane = 0; plane < l.chromaPlanes; ++plane)
        for (size_t r = 0; r < l.chromaHeight; ++r) {
            const uint8_t *row = b.memory + l.lumaSize + plane * l.chromaSize + r * l.chromaPitch;
            for (size_t c = chromaWidth; c < l.chromaPitch; ++c)
                if (row[c] != kSentinel) {
                    *where = std::string(nv12 ? "UV" : plane ? "V" : "U") + " row " + std::to_string(r) + ", byte " +
                             std::to_string(c);
                    return long(row - b.memory + c);
                }
        }
    for (size_t i = b.size; i < b.size + kGuard; ++i)
        if (b.memory[i] != kSentinel) {
            *where = "byte " + std::to_string(i - b.size) + " after the last plane";
            return long(i);
        }
    return -1;
}

void restore_padding(InputBuffer &b) {
    const Layout l = layout_of(b);
    const size_t chromaWidth = l.chromaRow;
    for (uint32_t r = 0; r < b.height; ++r) memset(b.memory + size_t(r) * b.pitch + b.width, kSentinel, b.pitch - b.width);
    for (int plane = 0; plane < l.chromaPlanes; ++plane)
        for (size_t r = 0; r < l.chromaHeight; ++r)
            memset(b.memory + l.lumaSize + plane * l.chromaSize + r * l.chromaPitch + chromaWidth, kSentinel,
                   l.chromaPitch - chromaWidth);
    memset(b.memory + b.size, kSentinel, kGuard);
}

// Records this thread as the one of *mine (a session's encoding or headers thread); when
// the session has both, they must be one thread: a violation, though the call succeeds.
void same_thread_as_headers(const char *function, Session *s, std::thread::id *mine) {
    *mine = std::this_thread::get_id();
    if (s->headersThread != std::thread::id() && s->encodeThread != std::thread::id() &&
        s->headersThread != s->encodeThread)
        state().violation(std::string(function) +
                          ": nvEncGetSequenceParams and nvEncEncodePicture are called on different threads");
}

void fill_preset(int preset, NV_ENC_TUNING_INFO tuning, NV_ENC_CONFIG *c) {
    const uint32_t version = c->version;
    memset(c, 0, sizeof *c);
    c->version = version;
    c->profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
    c->gopLength = 250;
    // The header: P3 to P7 enable B pictures for the high quality and lossless tunings.
    const bool bPictures = preset >= 3 && (tuning == NV_ENC_TUNING_INFO_HIGH_QUALITY || tuning == NV_ENC_TUNING_INFO_LOSSLESS);
    c->frameIntervalP = bPictures ? 3 : 1;
    c->frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    c->mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
    NV_ENC_RC_PARAMS &rc = c->rcParams;
    rc.version = NV_ENC_RC_PARAMS_VER;
    if (tuning == NV_ENC_TUNING_INFO_LOSSLESS) {
        rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    } else {
        rc.rateControlMode = tuning == NV_ENC_TUNING_INFO_HIGH_QUALITY ? NV_ENC_PARAMS_RC_VBR : NV_ENC_PARAMS_RC_CBR;
        rc.constQP = NV_ENC_QP{28, 31, 25};
        rc.averageBitRate = 5000000;
    }
    rc.lowDelayKeyFrameScale = tuning == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY ? 1 : 2;
    NV_ENC_CONFIG_H264 &h = c->encodeCodecConfig.h264Config;
    h.idrPeriod = c->gopLength;
    h.chromaFormatIDC = 1;
    h.level = NV_ENC_LEVEL_AUTOSELECT;
}

uint32_t gcd(uint32_t a, uint32_t b) {
    while (b) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// ---- the entry points of the function list -------------------------------------------

NVENCSTATUS NVENCAPI open_session_deprecated(void *, uint32_t, void **) {
    ENTER("nvEncOpenEncodeSession");
    if (fails) return injection(kFunction, injected, injectedCall);
    return violation(kFunction, "deprecated; use nvEncOpenEncodeSessionEx", NV_ENC_ERR_INVALID_CALL);
}

NVENCSTATUS NVENCAPI open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *p, void **encoder) {
    ENTER("nvEncOpenEncodeSessionEx");
    NVENCSTATUS r;
    if (!p || !encoder) return violation(kFunction, "a NULL argument", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS", p->version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, &r))
        return r;
    if (p->apiVersion != NVENCAPI_VERSION)
        return violation(kFunction, "apiVersion is " + hex(p->apiVersion) + ", the header's NVENCAPI_VERSION is " + hex(NVENCAPI_VERSION),
                         NV_ENC_ERR_INVALID_VERSION);
    const uint32_t offered = state().options().apiVersion;
    if (offered < ((NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION))
        return violation(kFunction,
                         "this driver offers API " + std::to_string(offered >> 4) + "." + std::to_string(offered & 15) +
                             " only (NvEncodeAPIGetMaxSupportedVersion says so)",
                         NV_ENC_ERR_INVALID_VERSION);
    if (p->reserved || !all_zero(p->reserved1, sizeof p->reserved1) || !all_zero(p->reserved2, sizeof p->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA)
        return refused(kFunction, "this double takes CUDA devices only", NV_ENC_ERR_UNSUPPORTED_DEVICE);
    if (!p->device) return violation(kFunction, "the CUDA context is NULL", NV_ENC_ERR_INVALID_DEVICE);
    auto live = reinterpret_cast<int (*)(void *)>(nvdouble::loaded_symbol(nvdouble::kCudaLibrary, "NvDoubleContextLive"));
    const int device = live ? live(p->device) - 1 : -1;
    if (device < 0) return violation(kFunction, "the device is not a live CUDA context", NV_ENC_ERR_INVALID_DEVICE);
    const nvdouble::Options o = state().options();

    std::string unshared;
    int *const machine = nvdouble::machine_sessions(&unshared);
    if (!unshared.empty()) return violation(kFunction, unshared, NV_ENC_ERR_GENERIC);

    std::lock_guard<std::mutex> lock(gMutex);
    const int cap = o.sessionCap;
    NVENCSTATUS failure = NV_ENC_SUCCESS;
    if (fails)
        failure = injection(kFunction, injected, injectedCall);
    else if (o.refuse32 == nvdouble::Options::Refuse32::Session && nvdouble::kClient32)
        failure = refused(kFunction, "this GPU takes 64-bit clients only", NV_ENC_ERR_UNSUPPORTED_DEVICE);
    else if (!take_place(machine, cap))
        failure = refused(kFunction, std::to_string(cap) + " sessions are open, the most this device takes",
                          NV_ENC_ERR_OUT_OF_MEMORY);  // a consumer GPU's session limit
    auto *session = new Session{p->device, failure == NV_ENC_SUCCESS ? Phase::Open : Phase::Failed};
    session->h264 = device != o.withoutH264;
    // The header: when the creation fails, the client must still call nvEncDestroyEncoder.
    gSessions.insert(session);
    *encoder = session;
    return failure;
}

NVENCSTATUS NVENCAPI get_guid_count(void *encoder, uint32_t *count) {
    ENTER_SESSION("nvEncGetEncodeGUIDCount", Open);
    if (!count) return violation(kFunction, "encodeGUIDCount is NULL", NV_ENC_ERR_INVALID_PTR);
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = 1;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_guids(void *encoder, GUID *guids, uint32_t size, uint32_t *count) {
    ENTER_SESSION("nvEncGetEncodeGUIDs", Open);
    if (!guids || !count) return violation(kFunction, "a NULL argument", NV_ENC_ERR_INVALID_PTR);
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = 0;
    // A device without H.264 lists HEVC alone.
    if (size >= 1) guids[(*count)++] = s->h264 ? NV_ENC_CODEC_H264_GUID : NV_ENC_CODEC_HEVC_GUID;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_profile_count(void *encoder, GUID codec, uint32_t *count) {
    ENTER_SESSION("nvEncGetEncodeProfileGUIDCount", Open);
    if (!count) return violation(kFunction, "encodeProfileGUIDCount is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = sizeof kListedProfiles / sizeof kListedProfiles[0];
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_profiles(void *encoder, GUID codec, GUID *guids, uint32_t size, uint32_t *count) {
    ENTER_SESSION("nvEncGetEncodeProfileGUIDs", Open);
    if (!guids || !count) return violation(kFunction, "a NULL argument", NV_ENC_ERR_INVALID_PTR);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = 0;
    for (const GUID *g : kListedProfiles)
        if (*count < size) guids[(*count)++] = *g;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_format_count(void *encoder, GUID codec, uint32_t *count) {
    ENTER_SESSION("nvEncGetInputFormatCount", Open);
    if (!count) return violation(kFunction, "inputFmtCount is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = uint32_t(offered_formats().size());
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_formats(void *encoder, GUID codec, NV_ENC_BUFFER_FORMAT *formats, uint32_t size,
                                 uint32_t *count) {
    ENTER_SESSION("nvEncGetInputFormats", Open);
    if (!formats || !count) return violation(kFunction, "a NULL argument", NV_ENC_ERR_INVALID_PTR);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = 0;
    for (NV_ENC_BUFFER_FORMAT format : offered_formats())
        if (*count < size) formats[(*count)++] = format;
    s->enumerated = true;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_caps(void *encoder, GUID codec, NV_ENC_CAPS_PARAM *caps, int *value) {
    ENTER_SESSION("nvEncGetEncodeCaps", Open);
    if (!caps || !value) return violation(kFunction, "a NULL argument", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_CAPS_PARAM", caps->version, NV_ENC_CAPS_PARAM_VER, &r)) return r;
    if (!all_zero(caps->reserved, sizeof caps->reserved))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    const nvdouble::Options o = state().options();
    int v = 0;
    switch (caps->capsToQuery) {
    case NV_ENC_CAPS_NUM_MAX_BFRAMES: v = 0; break;
    case NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES: v = NV_ENC_PARAMS_RC_VBR | NV_ENC_PARAMS_RC_CBR; break;
    case NV_ENC_CAPS_LEVEL_MAX: v = NV_ENC_LEVEL_H264_62; break;
    case NV_ENC_CAPS_LEVEL_MIN: v = NV_ENC_LEVEL_H264_1; break;
    case NV_ENC_CAPS_WIDTH_MAX: v = int(o.maxWidth); break;
    case NV_ENC_CAPS_HEIGHT_MAX: v = int(o.maxHeight); break;
    case NV_ENC_CAPS_WIDTH_MIN:
    case NV_ENC_CAPS_HEIGHT_MIN: v = 16; break;
    case NV_ENC_CAPS_MB_NUM_MAX: v = int((o.maxWidth / 16) * (o.maxHeight / 16)); break;
    case NV_ENC_CAPS_MB_PER_SEC_MAX: v = 983040; break;
    case NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE: v = 1; break;
    case NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY: v = 100; break;
    case NV_ENC_CAPS_NUM_ENCODER_ENGINES: v = 1; break;
    default:
        if (int(caps->capsToQuery) < 0 || caps->capsToQuery >= NV_ENC_CAPS_EXPOSED_COUNT)
            return violation(kFunction, "capsToQuery " + std::to_string(int(caps->capsToQuery)) + " is not an NV_ENC_CAPS",
                             NV_ENC_ERR_INVALID_PARAM);
        v = 0;  // async mode, B pictures, 4:4:4, 10 bit, lossless and the rest: not here
    }
    *value = v;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_preset_count(void *encoder, GUID codec, uint32_t *count) {
    ENTER_SESSION("nvEncGetEncodePresetCount", Open);
    if (!count) return violation(kFunction, "encodePresetGUIDCount is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = kPresetCount;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_presets(void *encoder, GUID codec, GUID *guids, uint32_t size, uint32_t *count) {
    ENTER_SESSION("nvEncGetEncodePresetGUIDs", Open);
    if (!guids || !count) return violation(kFunction, "a NULL argument", NV_ENC_ERR_INVALID_PTR);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    *count = 0;
    for (int i = 0; i < kPresetCount && *count < size; ++i) guids[(*count)++] = *kPresets[i];
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_preset_config_ex(void *encoder, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                                          NV_ENC_PRESET_CONFIG *config) {
    ENTER_SESSION("nvEncGetEncodePresetConfigEx", Open);
    if (!config) return violation(kFunction, "presetConfig is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_PRESET_CONFIG", config->version, NV_ENC_PRESET_CONFIG_VER, &r)) return r;
    if (!version_ok(kFunction, "NV_ENC_PRESET_CONFIG.presetCfg", config->presetCfg.version, NV_ENC_CONFIG_VER, &r))
        return r;
    if (!all_zero(config->reserved1, sizeof config->reserved1) || !all_zero(config->reserved2, sizeof config->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    if (!h264_ok(kFunction, s, codec, &r)) return r;
    const int number = preset_number(preset);
    if (number == 0) return violation(kFunction, "presetGUID is not one of P1 to P7", NV_ENC_ERR_INVALID_PARAM);
    if (!tuning_name(tuning))
        return violation(kFunction, "tuningInfo " + std::to_string(int(tuning)) + " is not a tuning", NV_ENC_ERR_INVALID_PARAM);
    if (fails) return injection(kFunction, injected, injectedCall);
    fill_preset(number, tuning, &config->presetCfg);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI initialize(void *encoder, NV_ENC_INITIALIZE_PARAMS *p) {
    ENTER_SESSION("nvEncInitializeEncoder", Open);
    if (!p) return violation(kFunction, "createEncodeParams is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_INITIALIZE_PARAMS", p->version, NV_ENC_INITIALIZE_PARAMS_VER, &r)) return r;
    if (s->phase == Phase::Initialized)
        return violation(kFunction, "the encoder is initialized already", NV_ENC_ERR_INVALID_CALL);
    if (!same(p->encodeGUID, NV_ENC_CODEC_H264_GUID))
        return violation(kFunction, "encodeGUID is not the H.264 GUID", NV_ENC_ERR_INVALID_PARAM);
    if (!h264_ok(kFunction, s, p->encodeGUID, &r)) return r;
    const int preset = preset_number(p->presetGUID);
    if (preset == 0) return violation(kFunction, "presetGUID is not one of P1 to P7", NV_ENC_ERR_INVALID_PARAM);
    const char *tuning = tuning_name(p->tuningInfo);
    if (!tuning)
        return violation(kFunction, "tuningInfo " + std::to_string(int(p->tuningInfo)) + " is not valid for encoding",
                         NV_ENC_ERR_INVALID_PARAM);
    if (p->privDataSize || p->privData || p->reservedBitFields || !all_zero(p->reserved, sizeof p->reserved) ||
        !all_zero(p->reserved2, sizeof p->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    if (p->bufferFormat != NV_ENC_BUFFER_FORMAT_UNDEFINED && !offered(p->bufferFormat))
        return violation(kFunction, std::string("bufferFormat ") + format_name(p->bufferFormat) + " is not offered",
                         NV_ENC_ERR_INVALID_PARAM);
    if (p->enableEncodeAsync || p->enableMEOnlyMode || p->enableOutputInVidmem || p->enableSubFrameWrite)
        return refused(kFunction, "synchronous encoding to system memory only", NV_ENC_ERR_UNSUPPORTED_PARAM);

    NV_ENC_CONFIG preset_config;
    const NV_ENC_CONFIG *config = p->encodeConfig;
    if (config) {
        if (!version_ok(kFunction, "NV_ENC_CONFIG", config->version, NV_ENC_CONFIG_VER, &r)) return r;
        if (config->rcParams.version != 0 && config->rcParams.version != NV_ENC_RC_PARAMS_VER)
            return violation(kFunction, "NV_ENC_RC_PARAMS.version is " + hex(config->rcParams.version) + ", the header's is " +
                                            hex(NV_ENC_RC_PARAMS_VER),
                             NV_ENC_ERR_INVALID_VERSION);
    } else {
        preset_config.version = NV_ENC_CONFIG_VER;
        fill_preset(preset, p->tuningInfo, &preset_config);
        config = &preset_config;
    }
    const NV_ENC_CONFIG_H264 &h = config->encodeCodecConfig.h264Config;
    const NV_ENC_RC_PARAMS &rc = config->rcParams;
    const char *profile = profile_name(config->profileGUID);
    const nvdouble::Options o = state().options();
    // What this device cannot take: refused without a violation, as a real one would.
    const std::string size = std::to_string(p->encodeWidth) + "x" + std::to_string(p->encodeHeight);
    if (p->encodeWidth < 16 || p->encodeHeight < 16 || p->encodeWidth > o.maxWidth || p->encodeHeight > o.maxHeight)
        return refused(kFunction, size + " is outside 16x16 to " + std::to_string(o.maxWidth) + "x" + std::to_string(o.maxHeight),
                       NV_ENC_ERR_INVALID_PARAM);
    if (p->encodeWidth % 2 || p->encodeHeight % 2)
        return refused(kFunction, size + ": 4:2:0 needs even sizes", NV_ENC_ERR_INVALID_PARAM);
    if ((p->maxEncodeWidth && p->maxEncodeWidth < p->encodeWidth) ||
        (p->maxEncodeHeight && p->maxEncodeHeight < p->encodeHeight))
        return refused(kFunction, "maxEncodeWidth/Height below the encode size", NV_ENC_ERR_INVALID_PARAM);
    if (p->frameRateNum == 0 || p->frameRateDen == 0 || p->frameRateNum > 0x7FFFFFFF || p->frameRateDen > 0x7FFFFFFF)
        return refused(kFunction, "frame rate " + std::to_string(p->frameRateNum) + "/" + std::to_string(p->frameRateDen),
                       NV_ENC_ERR_INVALID_PARAM);
    if ((p->darWidth == 0) != (p->darHeight == 0))
        return refused(kFunction, "darWidth and darHeight must be given both or neither", NV_ENC_ERR_INVALID_PARAM);
    if (config->frameIntervalP != 1)
        return refused(kFunction, "frameIntervalP " + std::to_string(config->frameIntervalP) + ": no B pictures here",
                       NV_ENC_ERR_INVALID_PARAM);
    if (config->gopLength == 0) return refused(kFunction, "gopLength 0", NV_ENC_ERR_INVALID_PARAM);
    if (config->frameFieldMode != NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME || config->monoChromeEncoding)
        return refused(kFunction, "progressive frames in colour only", NV_ENC_ERR_INVALID_PARAM);
    if (!profile) return refused(kFunction, "profileGUID is no 4:2:0 8-bit H.264 profile", NV_ENC_ERR_INVALID_PARAM);
    if (h.chromaFormatIDC > 1) return refused(kFunction, "chromaFormatIDC: 4:2:0 only", NV_ENC_ERR_INVALID_PARAM);
    const char *rcName = rc.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP ? "constqp"
                         : rc.rateControlMode == NV_ENC_PARAMS_RC_VBR   ? "vbr"
                         : rc.rateControlMode == NV_ENC_PARAMS_RC_CBR   ? "cbr"
                                                                          : nullptr;
    if (!rcName)
        return refused(kFunction, "rateControlMode " + std::to_string(int(rc.rateControlMode)) + ": constant QP, VBR or CBR",
                       NV_ENC_ERR_INVALID_PARAM);

    lossless::StreamOptions stream;
    stream.frameRateDen = int32_t(p->frameRateDen);
    stream.predicted = true;
    if (p->darWidth) {
        // The sample aspect ratio that gives this display aspect ratio.
        uint64_t sw = uint64_t(p->darWidth) * p->encodeHeight, sh = uint64_t(p->darHeight) * p->encodeWidth;
        while (sw > 0xFFFF || sh > 0xFFFF) {
            sw = (sw + 1) / 2;
            sh = (sh + 1) / 2;
        }
        const uint32_t g = gcd(uint32_t(sw), uint32_t(sh));
        stream.sarWidth = uint32_t(sw) / (g ? g : 1);
        stream.sarHeight = uint32_t(sh) / (g ? g : 1);
        if (stream.sarWidth == 0 || stream.sarHeight == 0) stream.sarWidth = stream.sarHeight = 0;
    }
    if (fails) return injection(kFunction, injected, injectedCall);
    if (!s->stream.configure(int32_t(p->encodeWidth), int32_t(p->encodeHeight), int32_t(p->frameRateNum), stream))
        return refused(kFunction, "no H.264 level holds " + size, NV_ENC_ERR_INVALID_PARAM);

    s->phase = Phase::Initialized;
    s->width = p->encodeWidth;
    s->height = p->encodeHeight;
    s->gop = config->gopLength;
    s->idrPeriod = h.idrPeriod ? h.idrPeriod : config->gopLength;  // the header: unset is gopLength
    s->repeatHeaders = h.repeatSPSPPS;
    s->noHeaders = h.disableSPSPPS;
    s->ptd = p->enablePTD != 0;

    char line[512];
    snprintf(line, sizeof line,
             "width=%u height=%u darw=%u darh=%u fps=%u/%u gop=%u idr=%u rc=%s bitrate=%u maxbitrate=%u preset=P%d "
             "tuning=%s profile=%s format=%s repeatspspps=%d framep=%d ptd=%d",
             unsigned(p->encodeWidth), unsigned(p->encodeHeight), unsigned(p->darWidth), unsigned(p->darHeight),
             unsigned(p->frameRateNum), unsigned(p->frameRateDen), unsigned(s->gop), unsigned(s->idrPeriod), rcName,
             unsigned(rc.averageBitRate), unsigned(rc.maxBitRate), preset, tuning, profile, format_name(p->bufferFormat),
             int(h.repeatSPSPPS), int(config->frameIntervalP), int(s->ptd));
    gLastInit = line;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_input(void *encoder, NV_ENC_CREATE_INPUT_BUFFER *p) {
    ENTER_SESSION("nvEncCreateInputBuffer", Initialized);
    if (!p) return violation(kFunction, "createInputBufferParams is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_CREATE_INPUT_BUFFER", p->version, NV_ENC_CREATE_INPUT_BUFFER_VER, &r)) return r;
    if (p->reserved || !all_zero(p->reserved1, sizeof p->reserved1) || !all_zero(p->reserved2, sizeof p->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    // The header: "The client must enumerate the input buffer format before allocating the input buffer."
    if (!s->enumerated)
        return violation(kFunction, "the input formats were not enumerated (nvEncGetInputFormats) first",
                         NV_ENC_ERR_INVALID_CALL);
    if (!offered(p->bufferFmt))
        return violation(kFunction, std::string("bufferFmt ") + format_name(p->bufferFmt) + " is not offered",
                         NV_ENC_ERR_INVALID_PARAM);
    if (p->bufferFmt != NV_ENC_BUFFER_FORMAT_NV12 && p->bufferFmt != NV_ENC_BUFFER_FORMAT_IYUV)
        return refused(kFunction, "the double holds NV12 and IYUV buffers only", NV_ENC_ERR_UNSUPPORTED_PARAM);
    if (p->pSysMemBuffer) return refused(kFunction, "pSysMemBuffer: the double's own memory only", NV_ENC_ERR_UNSUPPORTED_PARAM);
    if (p->width < s->width || p->height < s->height)
        return violation(kFunction,
                         "a " + std::to_string(p->width) + "x" + std::to_string(p->height) + " buffer cannot hold " +
                             std::to_string(s->width) + "x" + std::to_string(s->height) + " pictures",
                         NV_ENC_ERR_INVALID_PARAM);
    if (p->width > 8192 || p->height > 8192) return refused(kFunction, "a buffer beyond 8192x8192", NV_ENC_ERR_INVALID_PARAM);
    if (fails) return injection(kFunction, injected, injectedCall);
    const uint32_t alignment = state().options().pitchAlignment;
    // Always wider than the width, so a copy that ignores the pitch shows.
    const uint32_t pitch = (p->width / alignment + 1) * alignment;
    auto *b = new InputBuffer{s, p->bufferFmt, p->width, p->height, pitch, nullptr, 0};
    const Layout l = layout_of(*b);
    b->size = l.lumaSize + l.chromaPlanes * l.chromaSize;
    b->memory = static_cast<uint8_t *>(::operator new(b->size + kGuard, std::align_val_t(256)));
    memset(b->memory, kUnwritten, b->size);
    restore_padding(*b);
    s->inputs.insert(b);
    p->inputBuffer = b;
    return NV_ENC_SUCCESS;
}

void free_input(InputBuffer *b) {
    ::operator delete(b->memory, std::align_val_t(256));
    delete b;
}

NVENCSTATUS NVENCAPI destroy_input(void *encoder, NV_ENC_INPUT_PTR handle) {
    ENTER_SESSION("nvEncDestroyInputBuffer", Open);
    InputBuffer *b = input_of(s, handle);
    if (!b) return violation(kFunction, "not a live input buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (b->locked) return violation(kFunction, "the input buffer is still locked", NV_ENC_ERR_LOCK_BUSY);
    // Released even when the call is made to fail: a driver cannot keep what the client gave up.
    s->inputs.erase(b);
    free_input(b);
    return fails ? injection(kFunction, injected, injectedCall) : NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_bitstream(void *encoder, NV_ENC_CREATE_BITSTREAM_BUFFER *p) {
    ENTER_SESSION("nvEncCreateBitstreamBuffer", Initialized);
    if (!p) return violation(kFunction, "createBitstreamBufferParams is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_CREATE_BITSTREAM_BUFFER", p->version, NV_ENC_CREATE_BITSTREAM_BUFFER_VER, &r))
        return r;
    if (p->reserved || !all_zero(p->reserved1, sizeof p->reserved1) || !all_zero(p->reserved2, sizeof p->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    if (fails) return injection(kFunction, injected, injectedCall);
    auto *b = new BitstreamBuffer{s};
    s->outputs.insert(b);
    p->bitstreamBuffer = b;
    p->bitstreamBufferPtr = nullptr;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroy_bitstream(void *encoder, NV_ENC_OUTPUT_PTR handle) {
    ENTER_SESSION("nvEncDestroyBitstreamBuffer", Open);
    BitstreamBuffer *b = output_of(s, handle);
    if (!b) return violation(kFunction, "not a live bitstream buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (b->locked) return violation(kFunction, "the bitstream buffer is still locked", NV_ENC_ERR_LOCK_BUSY);
    s->pending.erase(std::remove(s->pending.begin(), s->pending.end(), b), s->pending.end());
    s->outputs.erase(b);
    delete b;
    return fails ? injection(kFunction, injected, injectedCall) : NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lock_input(void *encoder, NV_ENC_LOCK_INPUT_BUFFER *p) {
    ENTER_SESSION("nvEncLockInputBuffer", Initialized);
    if (!p) return violation(kFunction, "lockInputBufferParams is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_LOCK_INPUT_BUFFER", p->version, NV_ENC_LOCK_INPUT_BUFFER_VER, &r)) return r;
    if (p->reservedBitFields || !all_zero(p->reserved1, sizeof p->reserved1) || !all_zero(p->reserved2, sizeof p->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    InputBuffer *b = input_of(s, p->inputBuffer);
    if (!b) return violation(kFunction, "not a live input buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (b->locked) return violation(kFunction, "the input buffer is locked already", NV_ENC_ERR_LOCK_BUSY);
    if (fails) return injection(kFunction, injected, injectedCall);
    b->locked = true;
    p->bufferDataPtr = b->memory;
    p->pitch = b->pitch;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_input(void *encoder, NV_ENC_INPUT_PTR handle) {
    ENTER_SESSION("nvEncUnlockInputBuffer", Initialized);
    InputBuffer *b = input_of(s, handle);
    if (!b) return violation(kFunction, "not a live input buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (!b->locked) return violation(kFunction, "the input buffer is not locked", NV_ENC_ERR_INVALID_CALL);
    b->locked = false;  // unlocked even when the call is made to fail
    if (!state().options().cheap) {
        std::string where;
        if (first_touched_padding(*b, &where) >= 0) {
            violation(kFunction, "the padding beyond the picture was written (" + where + ")", NV_ENC_SUCCESS);
            restore_padding(*b);
        }
    }
    return fails ? injection(kFunction, injected, injectedCall) : NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI encode_picture(void *encoder, NV_ENC_PIC_PARAMS *p) {
    ENTER_SESSION("nvEncEncodePicture", Initialized);
    if (!p) return violation(kFunction, "encodePicParams is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_PIC_PARAMS", p->version, NV_ENC_PIC_PARAMS_VER, &r)) return r;
    if (p->reservedBitFields || !all_zero(p->reserved1, sizeof p->reserved1) || !all_zero(p->reserved2, sizeof p->reserved2) ||
        !all_zero(p->reserved3, sizeof p->reserved3) || !all_zero(p->reserved4, sizeof p->reserved4))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    same_thread_as_headers(kFunction, s, &s->encodeThread);
    if ((p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) && !p->inputBuffer && !p->outputBitstream) {
        // The end of the stream: nothing is held back without B pictures.
        if (fails) return injection(kFunction, injected, injectedCall);
        ++s->flushes;
        return NV_ENC_SUCCESS;
    }
    InputBuffer *in = input_of(s, p->inputBuffer);
    if (!in) return violation(kFunction, "inputBuffer is not a live input buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (in->locked) return violation(kFunction, "the input buffer is still locked", NV_ENC_ERR_LOCK_BUSY);
    BitstreamBuffer *out = output_of(s, p->outputBitstream);
    if (!out)
        return violation(kFunction, "outputBitstream is not a live bitstream buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (out->locked) return violation(kFunction, "the bitstream buffer is still locked", NV_ENC_ERR_LOCK_BUSY);
    if (p->inputWidth != s->width || p->inputHeight != s->height)
        return violation(kFunction,
                         "the input is " + std::to_string(p->inputWidth) + "x" + std::to_string(p->inputHeight) +
                             ", the encoder " + std::to_string(s->width) + "x" + std::to_string(s->height),
                         NV_ENC_ERR_INVALID_PARAM);
    if (p->inputPitch != in->pitch && p->inputPitch != p->inputWidth)
        return violation(kFunction,
                         "inputPitch " + std::to_string(p->inputPitch) + " is neither the buffer's pitch " +
                             std::to_string(in->pitch) + " nor the width",
                         NV_ENC_ERR_INVALID_PARAM);
    if (p->bufferFmt != in->format)
        return violation(kFunction,
                         std::string("bufferFmt is ") + format_name(p->bufferFmt) + ", the buffer is " + format_name(in->format),
                         NV_ENC_ERR_INVALID_PARAM);
    if (p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME)
        return violation(kFunction, "pictureStruct is not NV_ENC_PIC_STRUCT_FRAME", NV_ENC_ERR_INVALID_PARAM);
    if (p->completionEvent)
        return violation(kFunction, "a completionEvent in synchronous mode", NV_ENC_ERR_INVALID_EVENT);

    lossless::PictureKind kind;
    if (s->ptd) {
        const uint64_t k = s->sinceIdr;
        if (s->pictures == 0 || (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) ||
            (s->idrPeriod != NVENC_INFINITE_GOPLENGTH && k % s->idrPeriod == 0))
            kind = lossless::PictureKind::Idr;
        else if ((p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEINTRA) || (s->gop != NVENC_INFINITE_GOPLENGTH && k % s->gop == 0))
            kind = lossless::PictureKind::Intra;
        else
            kind = lossless::PictureKind::Predicted;
    } else {
        switch (p->pictureType) {
        case NV_ENC_PIC_TYPE_IDR: kind = lossless::PictureKind::Idr; break;
        case NV_ENC_PIC_TYPE_I: kind = lossless::PictureKind::Intra; break;
        case NV_ENC_PIC_TYPE_P: kind = lossless::PictureKind::Predicted; break;
        default: return violation(kFunction, "pictureType is not IDR, I or P", NV_ENC_ERR_INVALID_PARAM);
        }
        if (s->pictures == 0 && kind != lossless::PictureKind::Idr)
            return violation(kFunction, "the first picture must be an IDR picture", NV_ENC_ERR_INVALID_PARAM);
    }
    if (fails) return injection(kFunction, injected, injectedCall);

    const bool headers = !s->noHeaders && (s->pictures == 0 || (p->encodePicFlags & NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) ||
                                           (kind == lossless::PictureKind::Idr && s->repeatHeaders));
    if (state().options().cheap) {
        // A small fixed packet, for the benchmark: what the client does with it costs nothing here.
        static const uint8_t kPacket[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0xFE, 0xF6, 0xF0, 0xFE, 0x05, 0x36,
                                          0x56, 0x04, 0x50, 0x96, 0x7B, 0x3F, 0x53, 0xE1, 0xAB, 0x7F, 0x1F, 0x8C, 0x80};
        out->data.assign(kPacket, kPacket + sizeof kPacket);
    } else {
        const Layout l = layout_of(*in);
        lossless::Planes planes{in->memory, in->memory + l.lumaSize, in->memory + l.lumaSize + l.chromaSize,
                                in->pitch, l.chromaPitch};
        if (in->format == NV_ENC_BUFFER_FORMAT_NV12) {
            // The stream is written from planes: U and V taken apart, as the buffer holds them.
            const size_t width = l.chromaRow / 2, plane = width * l.chromaHeight;
            s->chroma.resize(2 * plane);
            for (size_t r = 0; r < l.chromaHeight; ++r) {
                const uint8_t *row = in->memory + l.lumaSize + r * l.chromaPitch;
                for (size_t c = 0; c < width; ++c) {
                    s->chroma[r * width + c] = row[2 * c];
                    s->chroma[plane + r * width + c] = row[2 * c + 1];
                }
            }
            planes = lossless::Planes{in->memory, s->chroma.data(), s->chroma.data() + plane, in->pitch, width};
        }
        const uint8_t *bytes = nullptr;
        int32_t size = 0;
        if (!s->stream.encode_picture(planes, kind, headers, &bytes, &size))
            return refused(kFunction, "the picture could not be written", NV_ENC_ERR_GENERIC);
        out->data.assign(bytes, bytes + size);
    }
    out->type = kind == lossless::PictureKind::Idr     ? NV_ENC_PIC_TYPE_IDR
                : kind == lossless::PictureKind::Intra ? NV_ENC_PIC_TYPE_I
                                                       : NV_ENC_PIC_TYPE_P;
    out->timeStamp = p->inputTimeStamp;
    out->duration = p->inputDuration;
    out->frameIdx = p->frameIdx;
    // A picture encoded over one not read is gone; the newer one takes its place in the queue.
    s->pending.erase(std::remove(s->pending.begin(), s->pending.end(), out), s->pending.end());
    out->pending = true;
    s->pending.push_back(out);
    s->sinceIdr = kind == lossless::PictureKind::Idr ? 1 : s->sinceIdr + 1;
    ++s->pictures;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lock_bitstream(void *encoder, NV_ENC_LOCK_BITSTREAM *p) {
    ENTER_SESSION("nvEncLockBitstream", Initialized);
    if (!p) return violation(kFunction, "lockBitstreamBufferParams is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENC_LOCK_BITSTREAM", p->version, NV_ENC_LOCK_BITSTREAM_VER, &r)) return r;
    if (p->reservedBitFields || !all_zero(p->reserved, sizeof p->reserved) || !all_zero(p->reserved1, sizeof p->reserved1) ||
        !all_zero(p->reserved2, sizeof p->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    BitstreamBuffer *b = output_of(s, p->outputBitstream);
    if (!b) return violation(kFunction, "not a live bitstream buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (b->locked) return violation(kFunction, "the bitstream buffer is locked already", NV_ENC_ERR_LOCK_BUSY);
    if (!b->pending)
        return violation(kFunction, "no picture was encoded into the buffer since it was last read", NV_ENC_ERR_INVALID_CALL);
    if (s->pending.front() != b)
        return violation(kFunction, "the buffers are read in another order than they were encoded into",
                         NV_ENC_ERR_INVALID_CALL);
    if (fails) return injection(kFunction, injected, injectedCall);
    s->pending.pop_front();
    b->pending = false;
    b->locked = true;
    p->bitstreamBufferPtr = b->data.data();
    p->bitstreamSizeInBytes = uint32_t(b->data.size());
    p->pictureType = b->type;
    p->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    p->outputTimeStamp = b->timeStamp;
    p->outputDuration = b->duration;
    p->frameIdx = b->frameIdx;
    p->hwEncodeStatus = 0;
    p->frameAvgQP = 0;
    p->numSlices = 1;
    p->ltrFrame = 0;
    if (p->sliceOffsets) p->sliceOffsets[0] = 0;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_bitstream(void *encoder, NV_ENC_OUTPUT_PTR handle) {
    ENTER_SESSION("nvEncUnlockBitstream", Initialized);
    BitstreamBuffer *b = output_of(s, handle);
    if (!b) return violation(kFunction, "not a live bitstream buffer of this session", NV_ENC_ERR_INVALID_PTR);
    if (!b->locked) return violation(kFunction, "the bitstream buffer is not locked", NV_ENC_ERR_INVALID_CALL);
    b->locked = false;  // unlocked even when the call is made to fail
    return fails ? injection(kFunction, injected, injectedCall) : NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI get_sequence_params(void *encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD *p) {
    ENTER_SESSION("nvEncGetSequenceParams", Initialized);
    if (!p) return violation(kFunction, "sequenceParamPayload is NULL", NV_ENC_ERR_INVALID_PTR);
    // The header's comment names NV_ENC_INITIALIZE_PARAMS_VER; its macro for the struct is this one.
    if (!version_ok(kFunction, "NV_ENC_SEQUENCE_PARAM_PAYLOAD", p->version, NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER, &r))
        return r;
    if (!all_zero(p->reserved, sizeof p->reserved) || !all_zero(p->reserved2, sizeof p->reserved2))
        return violation(kFunction, "the reserved fields are not 0", NV_ENC_ERR_INVALID_PARAM);
    if (!p->spsppsBuffer || !p->outSPSPPSPayloadSize)
        return violation(kFunction, "spsppsBuffer or outSPSPPSPayloadSize is NULL", NV_ENC_ERR_INVALID_PTR);
    if (p->spsId || p->ppsId) return refused(kFunction, "spsId and ppsId 0 only", NV_ENC_ERR_INVALID_PARAM);
    const uint32_t size = uint32_t(s->stream.headers_size());
    if (p->inBufferSize < size)
        return violation(kFunction, "inBufferSize " + std::to_string(p->inBufferSize) + " is less than the " +
                                        std::to_string(size) + " bytes of SPS and PPS",
                         NV_ENC_ERR_INVALID_PARAM);
    same_thread_as_headers(kFunction, s, &s->headersThread);
    if (fails) return injection(kFunction, injected, injectedCall);
    memcpy(p->spsppsBuffer, s->stream.headers(), size);
    *p->outSPSPPSPayloadSize = size;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroy_encoder(void *encoder) {
    ENTER("nvEncDestroyEncoder");
    auto *s = static_cast<Session *>(encoder);
    // NULL is what a failed open may leave; destroying it, as the header asks, is harmless.
    if (!s) return fails ? injection(kFunction, injected, injectedCall) : refused(kFunction, "the encoder is NULL", NV_ENC_ERR_INVALID_PTR);
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gSessions.count(s)) return violation(kFunction, "not a live encode session", NV_ENC_ERR_INVALID_PTR);
    if (!s->inputs.empty() || !s->outputs.empty())
        return violation(kFunction,
                         std::to_string(s->inputs.size()) + " input and " + std::to_string(s->outputs.size()) +
                             " bitstream buffers are still live",
                         NV_ENC_ERR_INVALID_CALL);
    gSessions.erase(s);
    if (s->phase != Phase::Failed) give_place();
    delete s;
    return fails ? injection(kFunction, injected, injectedCall) : NV_ENC_SUCCESS;
}

const char *NVENCAPI get_last_error(void *) {
    ENTER("nvEncGetLastErrorString");
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return nvdouble::stable_text(gLastError);
}

// The entries this double does not model: counted, and answered as the header allows.
#define UNMODELLED(name, field, params, ...)        \
    NVENCSTATUS NVENCAPI field params {             \
        ENTER(name);                                \
        if (fails) return injection(kFunction, injected, injectedCall); \
        return refused(name, "not modelled by the double", NV_ENC_ERR_UNIMPLEMENTED); \
    }
UNMODELLED("nvEncGetEncodePresetConfig", preset_config, (void *, GUID, GUID, NV_ENC_PRESET_CONFIG *))
UNMODELLED("nvEncGetEncodeStats", encode_stats, (void *, NV_ENC_STAT *))
UNMODELLED("nvEncRegisterAsyncEvent", register_event, (void *, NV_ENC_EVENT_PARAMS *))
UNMODELLED("nvEncUnregisterAsyncEvent", unregister_event, (void *, NV_ENC_EVENT_PARAMS *))
UNMODELLED("nvEncMapInputResource", map_resource, (void *, NV_ENC_MAP_INPUT_RESOURCE *))
UNMODELLED("nvEncUnmapInputResource", unmap_resource, (void *, NV_ENC_INPUT_PTR))
UNMODELLED("nvEncInvalidateRefFrames", invalidate_refs, (void *, uint64_t))
UNMODELLED("nvEncRegisterResource", register_resource, (void *, NV_ENC_REGISTER_RESOURCE *))
UNMODELLED("nvEncUnregisterResource", unregister_resource, (void *, NV_ENC_REGISTERED_PTR))
UNMODELLED("nvEncReconfigureEncoder", reconfigure, (void *, NV_ENC_RECONFIGURE_PARAMS *))
UNMODELLED("nvEncCreateMVBuffer", create_mv, (void *, NV_ENC_CREATE_MV_BUFFER *))
UNMODELLED("nvEncDestroyMVBuffer", destroy_mv, (void *, NV_ENC_OUTPUT_PTR))
UNMODELLED("nvEncRunMotionEstimationOnly", motion_only, (void *, NV_ENC_MEONLY_PARAMS *))
UNMODELLED("nvEncSetIOCudaStreams", cuda_streams, (void *, NV_ENC_CUSTREAM_PTR, NV_ENC_CUSTREAM_PTR))
UNMODELLED("nvEncGetSequenceParamEx", sequence_params_ex, (void *, NV_ENC_INITIALIZE_PARAMS *, NV_ENC_SEQUENCE_PARAM_PAYLOAD *))

}  // namespace

extern "C" {

NVDOUBLE_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t *version) {
    ENTER("NvEncodeAPIGetMaxSupportedVersion");
    if (!version) return violation(kFunction, "version is NULL", NV_ENC_ERR_INVALID_PTR);
    if (fails) return injection(kFunction, injected, injectedCall);
    *version = state().options().apiVersion;
    return NV_ENC_SUCCESS;
}

NVDOUBLE_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST *list) {
    ENTER("NvEncodeAPICreateInstance");
    NVENCSTATUS r;
    if (!list) return violation(kFunction, "functionList is NULL", NV_ENC_ERR_INVALID_PTR);
    if (!version_ok(kFunction, "NV_ENCODE_API_FUNCTION_LIST", list->version, NV_ENCODE_API_FUNCTION_LIST_VER, &r)) return r;
    if (fails) return injection(kFunction, injected, injectedCall);
    const uint32_t version = list->version;
    memset(list, 0, sizeof *list);
    list->version = version;
    list->nvEncOpenEncodeSession = open_session_deprecated;
    list->nvEncGetEncodeGUIDCount = get_guid_count;
    list->nvEncGetEncodeProfileGUIDCount = get_profile_count;
    list->nvEncGetEncodeProfileGUIDs = get_profiles;
    list->nvEncGetEncodeGUIDs = get_guids;
    list->nvEncGetInputFormatCount = get_format_count;
    list->nvEncGetInputFormats = get_formats;
    list->nvEncGetEncodeCaps = get_caps;
    list->nvEncGetEncodePresetCount = get_preset_count;
    list->nvEncGetEncodePresetGUIDs = get_presets;
    list->nvEncGetEncodePresetConfig = preset_config;
    list->nvEncInitializeEncoder = initialize;
    list->nvEncCreateInputBuffer = create_input;
    list->nvEncDestroyInputBuffer = destroy_input;
    list->nvEncCreateBitstreamBuffer = create_bitstream;
    list->nvEncDestroyBitstreamBuffer = destroy_bitstream;
    list->nvEncEncodePicture = encode_picture;
    list->nvEncLockBitstream = lock_bitstream;
    list->nvEncUnlockBitstream = unlock_bitstream;
    list->nvEncLockInputBuffer = lock_input;
    list->nvEncUnlockInputBuffer = unlock_input;
    list->nvEncGetEncodeStats = encode_stats;
    list->nvEncGetSequenceParams = get_sequence_params;
    list->nvEncRegisterAsyncEvent = register_event;
    list->nvEncUnregisterAsyncEvent = unregister_event;
    list->nvEncMapInputResource = map_resource;
    list->nvEncUnmapInputResource = unmap_resource;
    list->nvEncDestroyEncoder = destroy_encoder;
    list->nvEncInvalidateRefFrames = invalidate_refs;
    list->nvEncOpenEncodeSessionEx = open_session;
    list->nvEncRegisterResource = register_resource;
    list->nvEncUnregisterResource = unregister_resource;
    list->nvEncReconfigureEncoder = reconfigure;
    list->nvEncCreateMVBuffer = create_mv;
    list->nvEncDestroyMVBuffer = destroy_mv;
    list->nvEncRunMotionEstimationOnly = motion_only;
    list->nvEncGetLastErrorString = get_last_error;
    list->nvEncSetIOCudaStreams = cuda_streams;
    list->nvEncGetEncodePresetConfigEx = get_preset_config_ex;
    list->nvEncGetSequenceParamEx = sequence_params_ex;
    return NV_ENC_SUCCESS;
}

// Test-only entry points (double_exports.cpp builds the public ones on these).

NVDOUBLE_EXPORT int NvDoubleOwnConfigure(const char *options) {
    if (!state().configure(options)) return -1;
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gLastError.clear();
    return 0;
}

NVDOUBLE_EXPORT int NvDoubleOwnLive(const char *what) {
    if (!what) return -1;
    std::lock_guard<std::mutex> lock(gMutex);
    int inputs = 0, outputs = 0, locks = 0;
    for (const Session *s : gSessions) {
        inputs += int(s->inputs.size());
        outputs += int(s->outputs.size());
        for (const InputBuffer *b : s->inputs) locks += b->locked;
        for (const BitstreamBuffer *b : s->outputs) locks += b->locked;
    }
    if (!strcmp(what, "sessions")) return int(gSessions.size());
    if (!strcmp(what, "input_buffers")) return inputs;
    if (!strcmp(what, "bitstream_buffers")) return outputs;
    if (!strcmp(what, "locks")) return locks;
    return -1;
}

NVDOUBLE_EXPORT int NvDoubleOwnCalls(const char *name) { return state().calls(name); }

NVDOUBLE_EXPORT const char *NvDoubleOwnViolation(void) { return state().violation_text(); }

NVDOUBLE_EXPORT const char *NvDoubleOwnLastInit(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    return nvdouble::stable_text(gLastInit);
}

// Used by the CUDA half before it destroys a context.
NVDOUBLE_EXPORT int NvDoubleSessionsOnContext(void *context) {
    std::lock_guard<std::mutex> lock(gMutex);
    int n = 0;
    for (const Session *s : gSessions) n += s->context == context;
    return n;
}

}  // extern "C"

const char *nvdouble::twin_library() { return kCudaLibrary; }

namespace {
nvdouble::FinalReport gReport(nvdouble::kEncodeLibrary, state(),
                              {"sessions", "input_buffers", "bitstream_buffers", "locks"},
                              NvDoubleOwnLive);
}  // namespace
