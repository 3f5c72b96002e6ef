// The configuration words, the process-wide records and the report (README.md). One
// critical section guards them all; the records are plain arrays, so nothing here needs a
// destructor when the DLL goes.
#include <codecapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mf_double.h"

namespace mfdouble {

// {5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0A1} and ...C0A2.
const CLSID kClassIds[kClassCount] = {
    {0x5e1a7a10, 0x6c2b, 0x4f4e, {0x9d, 0x35, 0x7e, 0x2a, 0x0b, 0x51, 0xc0, 0xa1}},
    {0x5e1a7a10, 0x6c2b, 0x4f4e, {0x9d, 0x35, 0x7e, 0x2a, 0x0b, 0x51, 0xc0, 0xa2}},
};
const wchar_t *const kClassNames[kClassCount] = {L"Velostra MFT double (hardware)",
                                                 L"Velostra MFT double (software)"};
const char *class_word(int cls) { return cls == kHardware ? "hardware" : "software"; }

namespace {

const char *const kMethodNames[] = {
#define MFDOUBLE_NAME(name) #name,
    MFDOUBLE_METHODS(MFDOUBLE_NAME)
#undef MFDOUBLE_NAME
};

struct PropertyEntry {
    GUID api;
    const char *name;
};
const PropertyEntry kProperties[kPropertyCount] = {
    {{STATIC_CODECAPI_AVEncCommonRateControlMode}, "AVEncCommonRateControlMode"},
    {{STATIC_CODECAPI_AVEncCommonMeanBitRate}, "AVEncCommonMeanBitRate"},
    {{STATIC_CODECAPI_AVEncCommonMaxBitRate}, "AVEncCommonMaxBitRate"},
    {{STATIC_CODECAPI_AVEncCommonQuality}, "AVEncCommonQuality"},
    {{STATIC_CODECAPI_AVEncCommonBufferSize}, "AVEncCommonBufferSize"},
    {{STATIC_CODECAPI_AVEncMPVGOPSize}, "AVEncMPVGOPSize"},
    {{STATIC_CODECAPI_AVEncMPVDefaultBPictureCount}, "AVEncMPVDefaultBPictureCount"},
    {{STATIC_CODECAPI_AVLowLatencyMode}, "AVLowLatencyMode"},
    {{STATIC_CODECAPI_AVEncVideoForceKeyFrame}, "AVEncVideoForceKeyFrame"},
};

constexpr int kMaxThreads = 64;

struct Records {
    Config config;
    char configText[512];
    char lastEnvironment[1024];
    long calls[kClassCount][kMethodCount];
    long created[kClassCount];
    bool codecapiSet[kClassCount][kPropertyCount];
    uint64_t codecapi[kClassCount][kPropertyCount];
    char types[kClassCount][2][256];  // [cls][0 input, 1 output]
    DWORD threads[kClassCount][kMaxThreads];
    int threadCount[kClassCount];
    long delays[kClassCount];
    long delayedMs[kClassCount];
    char injected[160];
    char violation[320];
    char reportPath[MAX_PATH];
};

CRITICAL_SECTION g_lock;
Records g_records;

// Set while the process ends: its other threads are gone, one of them perhaps inside the
// lock, so the last report is read without it rather than wait for ever.
bool g_processEnding = false;

struct Locked {
    Locked() : held_(!g_processEnding) {
        if (held_) EnterCriticalSection(&g_lock);
    }
    ~Locked() {
        if (held_) LeaveCriticalSection(&g_lock);
    }
    const bool held_;
};

void copy_text(char *to, size_t size, const char *from) {
    if (size == 0) return;
    snprintf(to, size, "%s", from);
}

// The configuration as the report shows it.
void describe_config(const Config &c, char *out, size_t size) {
    static const char *const inputs[] = {"nv12", "i420", "both"};
    static const char *const orders[] = {"output-first", "input-first", "any"};
    static const char *const headers[] = {"at-once", "after-first", "never"};
    snprintf(out, size,
             "input=%s order=%s header=%s stream-change=%d samples=%s max=%dx%d high=%d cheap=%d delay=%d "
             "unsupported=%s fail=%s",
             inputs[int(c.input)], orders[int(c.order)], headers[int(c.header)], c.streamChange ? 1 : 0,
             c.mftSamples ? "mft" : "client", c.maxWidth, c.maxHeight, c.high ? 1 : 0, c.cheap ? 1 : 0, c.delayMs,
             c.unsupportedText, c.failText);
}

// Applies a configuration: the records start afresh, live objects stay. Under the lock.
void apply(const Config &config) {
    g_records.config = config;
    describe_config(config, g_records.configText, sizeof g_records.configText);
    memset(g_records.calls, 0, sizeof g_records.calls);
    memset(g_records.created, 0, sizeof g_records.created);
    memset(g_records.codecapiSet, 0, sizeof g_records.codecapiSet);
    memset(g_records.codecapi, 0, sizeof g_records.codecapi);
    memset(g_records.types, 0, sizeof g_records.types);
    memset(g_records.threadCount, 0, sizeof g_records.threadCount);
    memset(g_records.delays, 0, sizeof g_records.delays);
    memset(g_records.delayedMs, 0, sizeof g_records.delayedMs);
    g_records.injected[0] = '\0';
    g_records.violation[0] = '\0';
}

// A piece of the configuration text.
struct Slice {
    const char *p;
    size_t n;
    bool is(const char *word) const { return strlen(word) == n && strncmp(p, word, n) == 0; }
    // The position of c, or n.
    size_t find(char c, size_t from = 0) const {
        for (size_t i = from; i < n; ++i)
            if (p[i] == c) return i;
        return n;
    }
    size_t rfind(char c) const {
        for (size_t i = n; i > 0; --i)
            if (p[i - 1] == c) return i - 1;
        return n;
    }
    Slice sub(size_t from, size_t to) const { return Slice{p + from, (to > n ? n : to) - from}; }
};

// A whole decimal number in [low, high].
bool parse_int(Slice text, long low, long high, long *value) {
    if (text.n == 0 || text.n > 9) return false;
    long v = 0;
    for (size_t i = 0; i < text.n; ++i) {
        if (text.p[i] < '0' || text.p[i] > '9') return false;
        v = v * 10 + (text.p[i] - '0');
    }
    *value = v;
    return v >= low && v <= high;
}

int method_of(Slice name) {
    if (name.is("ActivateObject")) return kCreateInstance;
    for (int m = 0; m < kMethodCount; ++m)
        if (name.is(kMethodNames[m])) return m;
    return -1;
}

void copy_slice(char *to, size_t size, Slice from) {
    const size_t n = from.n < size - 1 ? from.n : size - 1;
    memcpy(to, from.p, n);
    to[n] = '\0';
}

bool parse_fail(Slice value, Config *config) {
    const size_t colon = value.rfind(':');
    if (colon == value.n || value.n >= sizeof config->failText) return false;
    Slice call = value.sub(0, colon);
    const Slice result = value.sub(colon + 1, value.n);
    int cls = -1;
    const size_t dot = call.find('.');
    if (dot != call.n) {
        const Slice word = call.sub(0, dot);
        if (word.is("hardware")) cls = kHardware;
        else if (word.is("software")) cls = kSoftware;
        else return false;
        call = call.sub(dot + 1, call.n);
    }
    long n = 1;
    const size_t hash = call.find('#');
    if (hash != call.n) {
        if (!parse_int(call.sub(hash + 1, call.n), 1, 100000000, &n)) return false;
        call = call.sub(0, hash);
    }
    const int method = method_of(call);
    if (method < 0 || result.n == 0 || result.n > 12 || result.p[0] == '-') return false;
    char number[16];
    copy_slice(number, sizeof number, result);
    char *end = nullptr;
    const unsigned long long hr = strtoull(number, &end, 0);
    if (*end != '\0' || hr > 0xFFFFFFFFull) return false;
    config->failClass = cls;
    config->failMethod = method;
    config->failCall = int(n);
    config->failResult = HRESULT(uint32_t(hr));
    copy_slice(config->failText, sizeof config->failText, value);
    return true;
}

bool parse_unsupported(Slice value, Config *config) {
    if (value.n >= sizeof config->unsupportedText) return false;
    uint32_t bits = 0;
    size_t start = 0;
    for (;;) {
        const size_t plus = value.find('+', start);
        const Slice name = value.sub(start, plus);
        int found = -1;
        for (int p = 0; p < kPropertyCount; ++p)
            if (name.is(kProperties[p].name)) found = p;
        if (found < 0) return false;
        bits |= 1u << found;
        if (plus == value.n) break;
        start = plus + 1;
    }
    config->unsupported = bits;
    copy_slice(config->unsupportedText, sizeof config->unsupportedText, value);
    return true;
}

bool parse_word(Slice key, Slice value, Config *c) {
    long n = 0;
    if (key.is("input")) {
        if (value.is("nv12")) c->input = InputMode::Nv12;
        else if (value.is("i420")) c->input = InputMode::I420;
        else if (value.is("both")) c->input = InputMode::Both;
        else return false;
    } else if (key.is("order")) {
        if (value.is("output-first")) c->order = Order::OutputFirst;
        else if (value.is("input-first")) c->order = Order::InputFirst;
        else if (value.is("any")) c->order = Order::Any;
        else return false;
    } else if (key.is("header")) {
        if (value.is("at-once")) c->header = Header::AtOnce;
        else if (value.is("after-first")) c->header = Header::AfterFirst;
        else if (value.is("never")) c->header = Header::Never;
        else return false;
    } else if (key.is("stream-change") || key.is("high") || key.is("cheap")) {
        if (!value.is("0") && !value.is("1")) return false;
        (key.is("stream-change") ? c->streamChange : key.is("high") ? c->high : c->cheap) = value.is("1");
    } else if (key.is("samples")) {
        if (value.is("client")) c->mftSamples = false;
        else if (value.is("mft")) c->mftSamples = true;
        else return false;
    } else if (key.is("max")) {
        const size_t x = value.find('x');
        long w = 0, h = 0;
        if (x == value.n || !parse_int(value.sub(0, x), 2, 16384, &w) || !parse_int(value.sub(x + 1, value.n), 2, 16384, &h))
            return false;
        c->maxWidth = int(w);
        c->maxHeight = int(h);
    } else if (key.is("delay")) {
        if (!parse_int(value, 0, 10000, &n)) return false;
        c->delayMs = int(n);
    } else if (key.is("fail")) {
        return parse_fail(value, c);
    } else if (key.is("unsupported")) {
        return parse_unsupported(value, c);
    } else {
        return false;
    }
    return true;
}

// A growing text on the C heap (the DLL links no C++ runtime: see CMakeLists.txt).
struct Text {
    char *data = nullptr;
    size_t length = 0, capacity = 0;
    bool failed = false;
    ~Text() { free(data); }
    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        for (;;) {
            va_list args;
            va_start(args, format);
            const int n = vsnprintf(data ? data + length : nullptr, data ? capacity - length : 0, format, args);
            va_end(args);
            if (n < 0) {
                failed = true;
                return;
            }
            if (data && length + size_t(n) < capacity) {
                length += size_t(n);
                return;
            }
            const size_t wanted = (capacity + size_t(n) + 1) * 2;
            char *grown = static_cast<char *>(realloc(data, wanted));
            if (!grown) {
                failed = true;
                return;
            }
            data = grown;
            capacity = wanted;
        }
    }
};

}  // namespace

const char *method_name(int method) { return method >= 0 && method < kMethodCount ? kMethodNames[method] : "?"; }

int property_of(const GUID &api) {
    for (int p = 0; p < kPropertyCount; ++p)
        if (IsEqualGUID(api, kProperties[p].api)) return p;
    return -1;
}
const char *property_name(int property) { return kProperties[property].name; }

bool parse_config(const char *text, Config *config, char *error, size_t errorSize) {
    Config parsed;
    const Slice all{text ? text : "", text ? strlen(text) : 0};
    size_t start = 0;
    while (start < all.n) {
        const size_t comma = all.find(',', start);
        const Slice word = all.sub(start, comma);
        const size_t equals = word.find('=');
        if (equals == word.n || !parse_word(word.sub(0, equals), word.sub(equals + 1, word.n), &parsed)) {
            snprintf(error, errorSize, "cannot read \"%.*s\"", int(word.n < 100 ? word.n : 100), word.p);
            return false;
        }
        start = comma + 1;
    }
    *config = parsed;
    return true;
}

void records_start() {
    InitializeCriticalSection(&g_lock);
    apply(Config{});
    const DWORD length = GetEnvironmentVariableA("VELOSTRA_MFDOUBLE_REPORT", g_records.reportPath,
                                                 sizeof g_records.reportPath);
    if (length == 0 || length >= sizeof g_records.reportPath) g_records.reportPath[0] = '\0';
}

HRESULT enter(int cls, int method) {
    Locked lock;
    Records &r = g_records;
    const long n = ++r.calls[cls][method];
    const DWORD thread = GetCurrentThreadId();
    bool known = false;
    for (int i = 0; i < r.threadCount[cls]; ++i) known = known || r.threads[cls][i] == thread;
    if (!known && r.threadCount[cls] < kMaxThreads) r.threads[cls][r.threadCount[cls]++] = thread;
    const Config &c = r.config;
    if (c.failMethod != method || (c.failClass >= 0 && c.failClass != cls)) return S_OK;
    const long counted = c.failClass >= 0 ? n : r.calls[kHardware][method] + r.calls[kSoftware][method];
    if (counted != c.failCall) return S_OK;
    snprintf(r.injected, sizeof r.injected, "%s %s#%d 0x%08lX", class_word(cls), kMethodNames[method], c.failCall,
             static_cast<unsigned long>(c.failResult));
    return c.failResult;
}

void violation(int cls, int method, const char *format, ...) {
    Locked lock;
    if (g_records.violation[0] != '\0') return;
    const int used = snprintf(g_records.violation, sizeof g_records.violation, "%s %s: ", class_word(cls),
                              method_name(method));
    if (used < 0 || size_t(used) >= sizeof g_records.violation) return;
    va_list args;
    va_start(args, format);
    vsnprintf(g_records.violation + used, sizeof g_records.violation - size_t(used), format, args);
    va_end(args);
}

Config config_for_new_object(int cls) {
    char text[1024];
    const DWORD length = GetEnvironmentVariableA("VELOSTRA_MFDOUBLE", text, sizeof text);
    if (length >= sizeof text) copy_text(text, sizeof text, "(too long)");
    else if (length == 0) text[0] = '\0';
    Locked lock;
    Records &r = g_records;
    // Unset and empty are the same text: the defaults, or what MfDoubleConfigure applied.
    if (strcmp(text, r.lastEnvironment) != 0) {
        copy_text(r.lastEnvironment, sizeof r.lastEnvironment, text);
        Config config;
        char error[160];
        if (parse_config(text, &config, error, sizeof error)) {
            apply(config);
        } else {
            apply(Config{});
            snprintf(r.violation, sizeof r.violation, "%s CreateInstance: VELOSTRA_MFDOUBLE: %s", class_word(cls), error);
        }
    }
    ++r.created[cls];
    return r.config;
}

void record_codecapi(int cls, int property, uint64_t value) {
    Locked lock;
    g_records.codecapiSet[cls][property] = true;
    g_records.codecapi[cls][property] = value;
}

void record_type(int cls, bool output, const char *description) {
    Locked lock;
    copy_text(g_records.types[cls][output ? 1 : 0], sizeof g_records.types[cls][0], description);
}

void record_delay(int cls, int ms) {
    Locked lock;
    ++g_records.delays[cls];
    g_records.delayedMs[cls] += ms;
}

int report(char *buffer, int size) {
    Text text;
    {
        Locked lock;
        const Records &r = g_records;
        char path[MAX_PATH];
        const char *file = "VelostraMftDouble.dll";
        const DWORD n = GetModuleFileNameA(g_module, path, sizeof path);
        if (n > 0 && n < sizeof path) {
            const char *base = strrchr(path, '\\');
            file = base ? base + 1 : path;
        }
        text.add("mfdouble %s bits=%d process=%lu\n", file, int(sizeof(void *) * 8),
                 static_cast<unsigned long>(GetCurrentProcessId()));
        text.add("config %s\n", r.configText);
        text.add("live transforms %ld\nlive samples %ld\n", long(g_liveTransforms), long(g_liveSamples));
        for (int cls = 0; cls < kClassCount; ++cls) text.add("created %s %ld\n", class_word(cls), r.created[cls]);
        for (int cls = 0; cls < kClassCount; ++cls)
            for (int m = 0; m < kMethodCount; ++m)
                if (r.calls[cls][m] != 0) text.add("calls %s %s %ld\n", class_word(cls), kMethodNames[m], r.calls[cls][m]);
        for (int cls = 0; cls < kClassCount; ++cls)
            for (int p = 0; p < kPropertyCount; ++p)
                if (r.codecapiSet[cls][p])
                    text.add("codecapi %s %s %llu\n", class_word(cls), kProperties[p].name,
                             static_cast<unsigned long long>(r.codecapi[cls][p]));
        for (int cls = 0; cls < kClassCount; ++cls)
            for (int output = 1; output >= 0; --output)
                if (r.types[cls][output][0] != '\0')
                    text.add("type %s %s %s\n", class_word(cls), output ? "output" : "input", r.types[cls][output]);
        for (int cls = 0; cls < kClassCount; ++cls) {
            if (r.threadCount[cls] == 0) continue;
            text.add("threads %s", class_word(cls));
            for (int i = 0; i < r.threadCount[cls]; ++i) text.add(" %lu", static_cast<unsigned long>(r.threads[cls][i]));
            text.add("\n");
        }
        for (int cls = 0; cls < kClassCount; ++cls)
            if (r.delays[cls] != 0) text.add("delays %s %ld %ld\n", class_word(cls), r.delays[cls], r.delayedMs[cls]);
        text.add(r.injected[0] ? "injected %s\n" : "injected%s\n", r.injected);
        text.add(r.violation[0] ? "violation %s\n" : "violation%s\n", r.violation);
        text.add("end\n");
    }
    if (text.failed) return -1;
    if (buffer != nullptr && size > 0) copy_text(buffer, size_t(size), text.data);
    return int(text.length);
}

void report_at_unload(bool processEnding) {
    g_processEnding = processEnding;
    if (g_records.reportPath[0] == '\0') return;
    const int length = report(nullptr, 0);
    if (length <= 0) return;
    char *text = static_cast<char *>(malloc(size_t(length) + 1));
    if (!text) return;
    report(text, length + 1);
    // FILE_APPEND_DATA alone: the block goes to the end whole, whoever else appends.
    HANDLE file = CreateFileA(g_records.reportPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, text, DWORD(length), &written, nullptr);
        CloseHandle(file);
    }
    free(text);
}

}  // namespace mfdouble

extern "C" __declspec(dllexport) int MfDoubleConfigure(const char *text) {
    using namespace mfdouble;
    Config config;
    char error[160];
    if (!parse_config(text, &config, error, sizeof error)) return -1;
    Locked lock;
    apply(config);
    return 0;
}

extern "C" __declspec(dllexport) int MfDoubleReport(char *buffer, int size) { return mfdouble::report(buffer, size); }
