// The driver double itself: driven in the header's order its pictures decode, by Debian's
// ffmpeg, to exactly the pushed ones with the gop's picture types; every strictness answer
// it promises, and every knob a test may turn.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "api_client.h"
#include "support/media.h"
#include "support/os.h"
#include "support/pictures.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace nvdouble_test {
namespace {

Picture picture_of(int width, int height, lossless_test::Content content, uint32_t seed) {
    return Picture{width, height, lossless_test::make_picture(width, height, content, seed)};
}

class DriverDoubleTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string failed = api.start();
        ASSERT_EQ(failed, "");
        ASSERT_EQ(api.driver.configure(""), 0);
    }
    void TearDown() override {
        EXPECT_EQ(api.driver.leftovers(), "") << "left alive in the double";
    }
    Api api;
};

// The NAL unit types of one packet, and the letter a decoder's picture type gives it.
std::string nal_summary(const std::vector<uint8_t> &packet) {
    std::string text;
    for (int type : media::nal_types(packet.data(), packet.size())) text += std::to_string(type) + " ";
    return text;
}

struct GopCase {
    const char *name;
    int width, height;
    uint32_t gop, idrPeriod;
    bool repeatHeaders;
    int pictures;
    // Per picture: the type the double reports (R for IDR, I, P) and the NAL units it holds.
    const char *types;
};

void PrintTo(const GopCase &c, std::ostream *out) { *out << c.name; }

// Sizes off the macroblock grid are cropped; a gop shorter than the IDR period gives
// non-IDR I pictures (the header: idrPeriod unset is gopLength).
const GopCase kGopCases[] = {
    {"Cif_Gop4", 176, 144, 4, 4, false, 9, "RPPPRPPPR"},
    {"Cropped_Gop3Idr6", 100, 58, 3, 6, false, 8, "RPPIPPRP"},
    {"RepeatHeaders_IdrUnset", 64, 48, 2, 0, true, 5, "RPRPR"},
    // Past 16 pictures frame_num wraps (4 bits in the SPS).
    {"Infinite", 48, 32, NVENC_INFINITE_GOPLENGTH, NVENC_INFINITE_GOPLENGTH, false, 20, "RPPPPPPPPPPPPPPPPPPP"},
};

class GopTest : public DriverDoubleTest, public testing::WithParamInterface<GopCase> {};

// In both formats the double takes: its stream is written from the layout it handed out.
TEST_P(GopTest, DecodesToThePushedPicturesWithTheGopsTypes) {
    const GopCase &c = GetParam();
    for (NV_ENC_BUFFER_FORMAT format : {NV_ENC_BUFFER_FORMAT_IYUV, NV_ENC_BUFFER_FORMAT_NV12}) {
    const bool nv12 = format == NV_ENC_BUFFER_FORMAT_NV12;
    SCOPED_TRACE(nv12 ? "NV12" : "IYUV");
    Encoder encoder(api);
    encoder.format = format;
    ASSERT_EQ(encoder.start(uint32_t(c.width), uint32_t(c.height), c.gop, c.idrPeriod, c.repeatHeaders), "");
    // The SPS and PPS out of band: the ones in front of the first picture.
    uint8_t headerBytes[NV_MAX_SEQ_HDR_LEN];
    uint32_t headerSize = 0;
    ASSERT_EQ(encoder.headers(headerBytes, sizeof headerBytes, &headerSize), NV_ENC_SUCCESS);
    const std::vector<uint8_t> headers(headerBytes, headerBytes + headerSize);
    EXPECT_EQ(nal_summary(headers), "7 8 ");
    std::vector<uint8_t> stream;
    std::vector<Picture> pushed;
    std::string types, probeTypes;
    for (int i = 0; i < c.pictures; ++i) {
        const auto content = lossless_test::kAllContents[size_t(i) % std::size(lossless_test::kAllContents)];
        pushed.push_back(picture_of(c.width, c.height, content, uint32_t(i + 1)));
        std::vector<uint8_t> packet;
        NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
        ASSERT_EQ(encoder.push(pushed.back(), 1000 + uint64_t(i) * 40, &packet, &type), "") << "picture " << i;
        const std::string nals = nal_summary(packet);
        types += type == NV_ENC_PIC_TYPE_IDR ? 'R' : type == NV_ENC_PIC_TYPE_I ? 'I' : type == NV_ENC_PIC_TYPE_P ? 'P' : '?';
        // SPS and PPS before the first picture, and before each IDR one when asked for.
        const bool withHeaders = i == 0 || (c.repeatHeaders && type == NV_ENC_PIC_TYPE_IDR);
        const std::string slice = type == NV_ENC_PIC_TYPE_IDR ? "5 " : "1 ";
        EXPECT_EQ(nals, (withHeaders ? "7 8 " : "") + slice) << "picture " << i;
        probeTypes += type == NV_ENC_PIC_TYPE_P ? 'P' : 'I';
        if (withHeaders) {
            EXPECT_TRUE(packet.size() > headers.size() && std::equal(headers.begin(), headers.end(), packet.begin()))
                << "picture " << i;
        }
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(encoder.close(), "");

    const std::string folder = media::scratch_folder(std::string("gop-") + c.name + (nv12 ? "-nv12" : "-iyuv"));
    const std::string path = folder + "/stream.264";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
    const media::Decoded decoded = media::decode_with_ffmpeg(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.error, "") << "ffmpeg said something";
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    ASSERT_EQ(decoded.pictures.size(), pushed.size());
    for (size_t i = 0; i < pushed.size(); ++i) EXPECT_TRUE(decoded.pictures[i] == pushed[i].planar) << "picture " << i;
    EXPECT_EQ(media::probe_picture_types(path), probeTypes);
    if (!HasFailure()) std::filesystem::remove_all(folder);
    }
}

INSTANTIATE_TEST_SUITE_P(Gops, GopTest, testing::ValuesIn(kGopCases),
                         [](const testing::TestParamInfo<GopCase> &info) { return std::string(info.param.name); });


// ---- strictness ---------------------------------------------------------------------

enum class Stage { Loaded, Session, Initialized };

struct StrictCase {
    const char *name;
    Stage stage;
    // The call under test: its status; it puts back what it changed before returning.
    std::function<int(Api &, Encoder &)> call;
    int expected;
    const char *violation;  // a part of the recorded violation; "" when none may be recorded
};

NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open_params(CUcontext context) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
    p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    p.device = context;
    p.apiVersion = NVENCAPI_VERSION;
    return p;
}

// Opens a session with one change to the parameters; the session, if any, is destroyed.
int open_with(Api &api, const std::function<void(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &)> &change) {
    CUcontext context = api.make_context();
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = open_params(context);
    change(p);
    void *session = nullptr;
    const int r = api.nv.nvEncOpenEncodeSessionEx(&p, &session);
    if (session) api.nv.nvEncDestroyEncoder(session);
    api.cu.ctxDestroy(context);
    return r;
}

int initialize_with(Encoder &e, const std::function<void(NV_ENC_INITIALIZE_PARAMS &, NV_ENC_CONFIG &)> &change) {
    NV_ENC_CONFIG config;
    if (e.preset(&config) != NV_ENC_SUCCESS) return -1;
    config.frameIntervalP = 1;
    NV_ENC_INITIALIZE_PARAMS p = e.init_params(64, 48, &config);
    change(p, config);
    return e.api.nv.nvEncInitializeEncoder(e.session, &p);
}

NV_ENC_LOCK_INPUT_BUFFER lock_params(Encoder &e) {
    NV_ENC_LOCK_INPUT_BUFFER p{};
    p.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    p.inputBuffer = e.input;
    return p;
}

int lock_input(Encoder &e) {
    NV_ENC_LOCK_INPUT_BUFFER p = lock_params(e);
    return e.api.nv.nvEncLockInputBuffer(e.session, &p);
}

int encode(Encoder &e) {
    NV_ENC_PIC_PARAMS p = e.pic_params(0);
    return e.api.nv.nvEncEncodePicture(e.session, &p);
}

int lock_bitstream(Encoder &e) {
    NV_ENC_LOCK_BITSTREAM p{};
    p.version = NV_ENC_LOCK_BITSTREAM_VER;
    p.outputBitstream = e.output;
    return e.api.nv.nvEncLockBitstream(e.session, &p);
}

int encode_with(Encoder &e, const std::function<void(NV_ENC_PIC_PARAMS &)> &change) {
    NV_ENC_PIC_PARAMS p = e.pic_params(0);
    change(p);
    return e.api.nv.nvEncEncodePicture(e.session, &p);
}

const StrictCase kStrictCases[] = {
    {"FunctionListVersion", Stage::Loaded,
     [](Api &api, Encoder &) {
         NV_ENCODE_API_FUNCTION_LIST list{};
         list.version = NVENCAPI_STRUCT_VERSION(1);
         return int(api.createInstance(&list));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENCODE_API_FUNCTION_LIST.version"},
    {"OpenStructVersion", Stage::Loaded,
     [](Api &api, Encoder &) { return open_with(api, [](auto &p) { p.version = NVENCAPI_STRUCT_VERSION(2); }); },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS.version"},
    {"OpenApiVersion", Stage::Loaded,
     [](Api &api, Encoder &) { return open_with(api, [](auto &p) { p.apiVersion = 11; }); },
     NV_ENC_ERR_INVALID_VERSION, "apiVersion"},
    {"OpenReservedNotZero", Stage::Loaded,
     [](Api &api, Encoder &) { return open_with(api, [](auto &p) { p.reserved1[7] = 1; }); },
     NV_ENC_ERR_INVALID_PARAM, "reserved"},
    {"OpenOnDestroyedContext", Stage::Loaded,
     [](Api &api, Encoder &) {
         CUcontext context = api.make_context();
         api.cu.ctxDestroy(context);
         NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = open_params(context);
         void *session = nullptr;
         return int(api.nv.nvEncOpenEncodeSessionEx(&p, &session));
     },
     NV_ENC_ERR_INVALID_DEVICE, "not a live CUDA context"},
    {"EncodeBeforeInitialize", Stage::Session, [](Api &, Encoder &e) { return encode(e); },
     NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "nvEncEncodePicture: called before nvEncInitializeEncoder"},
    {"BufferBeforeInitialize", Stage::Session,
     [](Api &, Encoder &e) {
         e.width = 64, e.height = 48;
         return int(e.create_buffers());
     },
     NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "nvEncCreateInputBuffer: called before"},
    {"PresetConfigInnerVersion", Stage::Session,
     [](Api &api, Encoder &e) {
         NV_ENC_PRESET_CONFIG p{};
         p.version = NV_ENC_PRESET_CONFIG_VER;
         return int(api.nv.nvEncGetEncodePresetConfigEx(e.session, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                                        NV_ENC_TUNING_INFO_LOW_LATENCY, &p));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_PRESET_CONFIG.presetCfg.version"},
    {"InitializeConfigVersion", Stage::Session,
     [](Api &, Encoder &e) { return initialize_with(e, [](auto &, auto &c) { c.version = NVENCAPI_STRUCT_VERSION(6); }); },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_CONFIG.version"},
    {"InitializeUndefinedTuning", Stage::Session,
     [](Api &, Encoder &e) {
         return initialize_with(e, [](auto &p, auto &) { p.tuningInfo = NV_ENC_TUNING_INFO_UNDEFINED; });
     },
     NV_ENC_ERR_INVALID_PARAM, "tuningInfo 0"},
    // Every other struct's version, one wrong each.
    {"InitializeParamsVersion", Stage::Session,
     [](Api &, Encoder &e) { return initialize_with(e, [](auto &p, auto &) { p.version = NVENCAPI_STRUCT_VERSION(5); }); },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_INITIALIZE_PARAMS.version"},
    {"CapsParamVersion", Stage::Session,
     [](Api &api, Encoder &e) {
         NV_ENC_CAPS_PARAM caps{};
         caps.version = NV_ENC_CAPS_PARAM_VER + 1;
         caps.capsToQuery = NV_ENC_CAPS_WIDTH_MAX;
         int value = 0;
         return int(api.nv.nvEncGetEncodeCaps(e.session, NV_ENC_CODEC_H264_GUID, &caps, &value));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_CAPS_PARAM.version"},
    {"CreateInputBufferVersion", Stage::Initialized,
     [](Api &api, Encoder &e) {
         NV_ENC_CREATE_INPUT_BUFFER p{};
         p.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER | (2u << 16);
         p.width = 64, p.height = 48, p.bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
         return int(api.nv.nvEncCreateInputBuffer(e.session, &p));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_CREATE_INPUT_BUFFER.version"},
    {"CreateBitstreamBufferVersion", Stage::Initialized,
     [](Api &api, Encoder &e) {
         NV_ENC_CREATE_BITSTREAM_BUFFER p{};
         return int(api.nv.nvEncCreateBitstreamBuffer(e.session, &p));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_CREATE_BITSTREAM_BUFFER.version"},
    {"LockInputBufferVersion", Stage::Initialized,
     [](Api &api, Encoder &e) {
         NV_ENC_LOCK_INPUT_BUFFER p = lock_params(e);
         p.version = NV_ENC_LOCK_BITSTREAM_VER | (1u << 31);
         return int(api.nv.nvEncLockInputBuffer(e.session, &p));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_LOCK_INPUT_BUFFER.version"},
    {"PicParamsVersion", Stage::Initialized,
     [](Api &, Encoder &e) { return encode_with(e, [](auto &p) { p.version = NVENCAPI_STRUCT_VERSION(4); }); },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_PIC_PARAMS.version"},
    {"LockBitstreamVersion", Stage::Initialized,
     [](Api &api, Encoder &e) {
         encode(e);
         NV_ENC_LOCK_BITSTREAM p{};
         p.version = NVENCAPI_STRUCT_VERSION(2);
         p.outputBitstream = e.output;
         return int(api.nv.nvEncLockBitstream(e.session, &p));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_LOCK_BITSTREAM.version"},
    {"SequenceParamPayloadVersion", Stage::Initialized,
     [](Api &api, Encoder &e) {
         uint8_t headers[NV_MAX_SEQ_HDR_LEN];
         uint32_t size = 0;
         NV_ENC_SEQUENCE_PARAM_PAYLOAD p{};
         p.version = NV_ENC_INITIALIZE_PARAMS_VER;  // what the header's comment names
         p.inBufferSize = sizeof headers;
         p.spsppsBuffer = headers;
         p.outSPSPPSPayloadSize = &size;
         return int(api.nv.nvEncGetSequenceParams(e.session, &p));
     },
     NV_ENC_ERR_INVALID_VERSION, "NV_ENC_SEQUENCE_PARAM_PAYLOAD.version"},
    {"InitializeTwice", Stage::Initialized, [](Api &, Encoder &e) { return initialize_with(e, [](auto &, auto &) {}); },
     NV_ENC_ERR_INVALID_CALL, "initialized already"},
    // Refusals of what this device cannot do: no violation.
    {"BPicturesOfTheHighQualityPreset", Stage::Session,
     [](Api &api, Encoder &e) {
         NV_ENC_CONFIG config;
         e.preset(&config, NV_ENC_PRESET_P4_GUID, NV_ENC_TUNING_INFO_HIGH_QUALITY);
         NV_ENC_INITIALIZE_PARAMS p = e.init_params(64, 48, &config);
         p.tuningInfo = NV_ENC_TUNING_INFO_HIGH_QUALITY;
         return int(api.nv.nvEncInitializeEncoder(e.session, &p));
     },
     NV_ENC_ERR_INVALID_PARAM, ""},
    {"OddSize", Stage::Session,
     [](Api &, Encoder &e) { return initialize_with(e, [](auto &p, auto &) { p.encodeWidth = 63; }); },
     NV_ENC_ERR_INVALID_PARAM, ""},
    {"BeyondTheMaximumSize", Stage::Session,
     [](Api &, Encoder &e) { return initialize_with(e, [](auto &p, auto &) { p.encodeHeight = 4098; }); },
     NV_ENC_ERR_INVALID_PARAM, ""},
    {"LockInputTwice", Stage::Initialized,
     [](Api &api, Encoder &e) {
         lock_input(e);
         const int r = lock_input(e);
         api.nv.nvEncUnlockInputBuffer(e.session, e.input);
         return r;
     },
     NV_ENC_ERR_LOCK_BUSY, "nvEncLockInputBuffer: the input buffer is locked already"},
    {"UnlockUnlockedInput", Stage::Initialized,
     [](Api &api, Encoder &e) { return int(api.nv.nvEncUnlockInputBuffer(e.session, e.input)); },
     NV_ENC_ERR_INVALID_CALL, "nvEncUnlockInputBuffer: the input buffer is not locked"},
    {"EncodeWhileInputLocked", Stage::Initialized,
     [](Api &api, Encoder &e) {
         lock_input(e);
         const int r = encode(e);
         api.nv.nvEncUnlockInputBuffer(e.session, e.input);
         return r;
     },
     NV_ENC_ERR_LOCK_BUSY, "nvEncEncodePicture: the input buffer is still locked"},
    {"EncodeIntoLockedBitstream", Stage::Initialized,
     [](Api &api, Encoder &e) {
         encode(e);
         lock_bitstream(e);
         const int r = encode(e);
         api.nv.nvEncUnlockBitstream(e.session, e.output);
         return r;
     },
     NV_ENC_ERR_LOCK_BUSY, "nvEncEncodePicture: the bitstream buffer is still locked"},
    {"LockBitstreamWithNothingEncoded", Stage::Initialized, [](Api &, Encoder &e) { return lock_bitstream(e); },
     NV_ENC_ERR_INVALID_CALL, "no picture was encoded"},
    {"LockBitstreamTwice", Stage::Initialized,
     [](Api &api, Encoder &e) {
         encode(e);
         lock_bitstream(e);
         const int r = lock_bitstream(e);
         api.nv.nvEncUnlockBitstream(e.session, e.output);
         return r;
     },
     NV_ENC_ERR_LOCK_BUSY, "nvEncLockBitstream: the bitstream buffer is locked already"},
    // The header: the client locks the outputs in the order it submitted them.
    {"LockBitstreamsOutOfOrder", Stage::Initialized,
     [](Api &api, Encoder &e) {
         NV_ENC_CREATE_BITSTREAM_BUFFER second{};
         second.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
         api.nv.nvEncCreateBitstreamBuffer(e.session, &second);
         encode(e);
         encode_with(e, [&second](auto &p) { p.outputBitstream = second.bitstreamBuffer; });
         NV_ENC_LOCK_BITSTREAM p{};
         p.version = NV_ENC_LOCK_BITSTREAM_VER;
         p.outputBitstream = second.bitstreamBuffer;
         const int r = api.nv.nvEncLockBitstream(e.session, &p);
         api.nv.nvEncDestroyBitstreamBuffer(e.session, second.bitstreamBuffer);
         return r;
     },
     NV_ENC_ERR_INVALID_CALL, "read in another order than they were encoded into"},
    {"UnlockUnlockedBitstream", Stage::Initialized,
     [](Api &api, Encoder &e) { return int(api.nv.nvEncUnlockBitstream(e.session, e.output)); },
     NV_ENC_ERR_INVALID_CALL, "nvEncUnlockBitstream: the bitstream buffer is not locked"},
    {"DestroyLockedInput", Stage::Initialized,
     [](Api &api, Encoder &e) {
         lock_input(e);
         const int r = api.nv.nvEncDestroyInputBuffer(e.session, e.input);
         api.nv.nvEncUnlockInputBuffer(e.session, e.input);
         return r;
     },
     NV_ENC_ERR_LOCK_BUSY, "nvEncDestroyInputBuffer: the input buffer is still locked"},
    {"DestroyEncoderWithLiveBuffers", Stage::Initialized,
     [](Api &api, Encoder &e) { return int(api.nv.nvEncDestroyEncoder(e.session)); }, NV_ENC_ERR_INVALID_CALL,
     "1 input and 1 bitstream buffers are still live"},
    {"DestroyedBufferHandle", Stage::Initialized,
     [](Api &api, Encoder &e) {
         api.nv.nvEncDestroyInputBuffer(e.session, e.input);
         const int r = lock_input(e);
         e.input = nullptr;
         return r;
     },
     NV_ENC_ERR_INVALID_PTR, "nvEncLockInputBuffer: not a live input buffer of this session"},
    {"AnotherSessionsBuffer", Stage::Initialized,
     [](Api &api, Encoder &e) {
         Encoder other(api);
         other.start(64, 48, 10, 10);
         NV_ENC_LOCK_INPUT_BUFFER p = lock_params(other);
         return int(api.nv.nvEncLockInputBuffer(e.session, &p));
     },
     NV_ENC_ERR_INVALID_PTR, "nvEncLockInputBuffer: not a live input buffer of this session"},
    {"DestroyedSessionHandle", Stage::Loaded,
     [](Api &api, Encoder &e) {
         e.open();
         api.nv.nvEncDestroyEncoder(e.session);
         uint32_t count = 0;
         const int r = api.nv.nvEncGetEncodeGUIDCount(e.session, &count);
         e.session = nullptr;
         return r;
     },
     NV_ENC_ERR_INVALID_PTR, "nvEncGetEncodeGUIDCount: not a live encode session"},
    {"InputOfAnotherSize", Stage::Initialized,
     [](Api &, Encoder &e) { return encode_with(e, [](auto &p) { p.inputHeight = 32; }); }, NV_ENC_ERR_INVALID_PARAM,
     "the input is 64x32, the encoder 64x48"},
    {"InputPitchOfNeither", Stage::Initialized,
     [](Api &, Encoder &e) { return encode_with(e, [](auto &p) { p.inputPitch = 66; }); }, NV_ENC_ERR_INVALID_PARAM,
     "inputPitch 66"},
    {"PictureReservedNotZero", Stage::Initialized,
     [](Api &, Encoder &e) { return encode_with(e, [](auto &p) { p.reserved3[100] = 5; }); }, NV_ENC_ERR_INVALID_PARAM,
     "nvEncEncodePicture: the reserved fields are not 0"},
    {"BufferFormatOtherThanIyuv", Stage::Initialized,
     [](Api &, Encoder &e) { return encode_with(e, [](auto &p) { p.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12; }); },
     NV_ENC_ERR_INVALID_PARAM, "bufferFmt is nv12"},
    {"SequenceParamsBufferTooSmall", Stage::Initialized,
     [](Api &, Encoder &e) {
         uint8_t headers[8];
         uint32_t size = 0;
         return int(e.headers(headers, sizeof headers, &size));
     },
     NV_ENC_ERR_INVALID_PARAM, "inBufferSize 8"},
    // A copy that ignores the pitch writes into the padding of the row before.
    {"PaddingWritten", Stage::Initialized,
     [](Api &api, Encoder &e) {
         NV_ENC_LOCK_INPUT_BUFFER p = lock_params(e);
         api.nv.nvEncLockInputBuffer(e.session, &p);
         static_cast<uint8_t *>(p.bufferDataPtr)[p.pitch * 2 + 64] = 0;
         return int(api.nv.nvEncUnlockInputBuffer(e.session, e.input));
     },
     NV_ENC_SUCCESS, "the padding beyond the picture was written (luma row 2, byte 64)"},
    {"ContextDestroyedUnderItsSession", Stage::Session,
     [](Api &api, Encoder &e) { return int(api.cu.ctxDestroy(e.context)); }, 201,
     "cuCtxDestroy_v2: 1 encode session(s) still open on the context"},
    {"PopWithNothingCurrent", Stage::Session,
     [](Api &api, Encoder &) {
         CUcontext popped = nullptr;
         return int(api.cu.ctxPop(&popped));
     },
     201, "cuCtxPopCurrent_v2: no context is current on this thread"},
    // The header: "The client must enumerate the input buffer format before allocating the input buffer."
    {"BufferBeforeTheFormatsAreEnumerated", Stage::Session,
     [](Api &api, Encoder &e) {
         initialize_with(e, [](auto &, auto &) {});
         NV_ENC_CREATE_INPUT_BUFFER p{};
         p.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
         p.width = 64, p.height = 48;
         p.bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
         return int(api.nv.nvEncCreateInputBuffer(e.session, &p));
     },
     NV_ENC_ERR_INVALID_CALL, "the input formats were not enumerated"},
    {"BufferInAFormatNotOffered", Stage::Session,
     [](Api &api, Encoder &e) {
         api.driver.configure("formats=nv12");
         e.format = NV_ENC_BUFFER_FORMAT_NV12;
         initialize_with(e, [](auto &, auto &) {});
         e.width = 64, e.height = 48;
         e.format = NV_ENC_BUFFER_FORMAT_IYUV;
         return int(e.create_buffers());
     },
     NV_ENC_ERR_INVALID_PARAM, "bufferFmt iyuv is not offered"},
    {"EncodeInAnotherFormatThanTheBuffers", Stage::Initialized,
     [](Api &, Encoder &e) { return encode_with(e, [](auto &p) { p.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12; }); },
     NV_ENC_ERR_INVALID_PARAM, "bufferFmt is nv12, the buffer is iyuv"},
    {"UvPaddingWritten", Stage::Session,
     [](Api &api, Encoder &e) {
         initialize_with(e, [](auto &, auto &) {});
         e.width = 64, e.height = 48;
         e.format = NV_ENC_BUFFER_FORMAT_NV12;
         e.create_buffers();
         NV_ENC_LOCK_INPUT_BUFFER p = lock_params(e);
         api.nv.nvEncLockInputBuffer(e.session, &p);
         // NV12's chroma rows are as wide as the luma ones: byte 64 of one is padding.
         static_cast<uint8_t *>(p.bufferDataPtr)[p.pitch * (48 + 3) + 64] = 0;
         return int(api.nv.nvEncUnlockInputBuffer(e.session, e.input));
     },
     NV_ENC_SUCCESS, "the padding beyond the picture was written (UV row 3, byte 64)"},
    // The header: nvEncGetSequenceParams "from the same thread which is being used to call NvEncEncodePicture".
    {"HeadersOnAnotherThreadThanTheEncodes", Stage::Initialized,
     [](Api &, Encoder &e) {
         std::vector<uint8_t> bytes;
         NV_ENC_PIC_TYPE type;
         e.push(picture_of(64, 48, lossless_test::Content::Noise, 1), 0, &bytes, &type);
         int r = -1;
         std::thread([&] {
             uint8_t headers[NV_MAX_SEQ_HDR_LEN];
             uint32_t size = 0;
             r = int(e.headers(headers, sizeof headers, &size));
         }).join();
         return r;
     },
     NV_ENC_SUCCESS, "nvEncGetSequenceParams: nvEncGetSequenceParams and nvEncEncodePicture are called on different threads"},
    {"H264OnADeviceThatListsNone", Stage::Loaded,
     [](Api &api, Encoder &e) {
         api.driver.configure("devices=2,noh264=0");
         e.open();  // on device 0
         NV_ENC_CAPS_PARAM p{};
         p.version = NV_ENC_CAPS_PARAM_VER;
         p.capsToQuery = NV_ENC_CAPS_WIDTH_MAX;
         int value = 0;
         return int(api.nv.nvEncGetEncodeCaps(e.session, NV_ENC_CODEC_H264_GUID, &p, &value));
     },
     NV_ENC_ERR_INVALID_PARAM, "this device's session does not list H.264"},
    // The header: a failed open must still be destroyed; nothing else may follow it.
    {"CallOnASessionThatFailedToOpen", Stage::Loaded,
     [](Api &api, Encoder &e) {
         api.driver.configure("cap=0");
         const NVENCSTATUS opened = e.open();
         api.driver.configure("");
         uint32_t count = 0;
         const int r = api.nv.nvEncGetEncodeGUIDCount(e.session, &count);
         return opened == NV_ENC_ERR_OUT_OF_MEMORY && e.session ? r : -1;
     },
     NV_ENC_ERR_INVALID_CALL, "the session failed to open"},
};

class StrictTest : public DriverDoubleTest {};

TEST_F(StrictTest, EachFaultGetsTheHeadersAnswerAndIsRecorded) {
    for (const StrictCase &c : kStrictCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(api.driver.configure(""), 0);
        {
            Encoder e(api);
            if (c.stage != Stage::Loaded) {
                ASSERT_EQ(e.open(), NV_ENC_SUCCESS);
            }
            if (c.stage == Stage::Initialized) {
                ASSERT_EQ(initialize_with(e, [](auto &, auto &) {}), NV_ENC_SUCCESS);
                e.width = 64, e.height = 48;
                ASSERT_EQ(e.create_buffers(), NV_ENC_SUCCESS);
            }
            EXPECT_EQ(c.call(api, e), c.expected);
            // Every refusal says why through the API's own nvEncGetLastErrorString.
            const std::string why = api.nv.nvEncGetLastErrorString(nullptr);
            if (c.expected != NV_ENC_SUCCESS && c.expected != 201) {
                EXPECT_NE(why, "");
            }
            const std::string violation = api.driver.violation();
            if (c.violation[0] == 0)
                EXPECT_EQ(violation, "");
            else
                EXPECT_NE(violation.find(c.violation), std::string::npos) << "recorded: " << violation;
        }
        EXPECT_EQ(api.driver.leftovers(), "");
    }
}

TEST_F(StrictTest, CudaCallsBeforeCuInitAreRefused) {
    int count = -1;
    EXPECT_EQ(int(api.cu.deviceGetCount(&count)), 3);
    EXPECT_NE(api.driver.violation().find("cuDeviceGetCount: called before cuInit"), std::string::npos);
    EXPECT_EQ(api.cu.init(0), CUDA_SUCCESS);
    EXPECT_EQ(api.cu.deviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 1);
}

// Wider than the width at every size, on the multiple asked for, with U and V at half of it.
TEST_F(StrictTest, InputPitchIsWiderThanTheWidthAndAligned) {
    for (const char *options : {"", "pitch=64"}) {
        ASSERT_EQ(api.driver.configure(options), 0);
        const uint32_t alignment = options[0] ? 64 : 256;
        for (uint32_t width : {16u, 176u, 1280u, 1920u}) {
            SCOPED_TRACE(std::string(options) + " width " + std::to_string(width));
            Encoder e(api);
            ASSERT_EQ(e.start(width, 64, 10, 10), "");
            NV_ENC_LOCK_INPUT_BUFFER p = lock_params(e);
            ASSERT_EQ(api.nv.nvEncLockInputBuffer(e.session, &p), NV_ENC_SUCCESS);
            EXPECT_GT(p.pitch, width);
            EXPECT_EQ(p.pitch % alignment, 0u);
            EXPECT_LT(p.pitch, width + alignment + 1);
            EXPECT_EQ(api.nv.nvEncUnlockInputBuffer(e.session, e.input), NV_ENC_SUCCESS);
        }
    }
    EXPECT_EQ(api.driver.violation(), "");
}

// ---- control ------------------------------------------------------------------------

TEST_F(DriverDoubleTest, ConfigureTakesTheWordsAndRefusesOthers) {
    struct Row {
        const char *text;
        int result;
    };
    const Row rows[] = {
        {"", 0}, {nullptr, 0}, {"nodevice", 0}, {"api=10.0", 0}, {"api=12.15", 0}, {"cap=0", 0}, {"cheap", 0},
        {"pitch=64", 0}, {"maxsize=1920x1080", 0}, {"fail=nvEncLockBitstream:2", 0}, {"fail=cuCtxCreate_v2:1:2", 0},
        {" cap=1 , fail=nvEncEncodePicture:3:10,fail=cuInit:1,", 0}, {"formats=nv12", 0}, {"formats=iyuv", 0},
        {"formats=both", 0}, {"formats=yv12", 0}, {"devices=2,noh264=0", 0}, {"devices=8,noh264=7", 0},
        {"refuse32=cuda", 0}, {"refuse32=session", 0},
        {"formats=", -1}, {"formats=nv21", -1}, {"devices=0", -1}, {"devices=9", -1}, {"noh264=8", -1},
        {"refuse32", -1}, {"refuse32=yes", -1},
        {"bogus", -1}, {"cap=", -1}, {"cap=x", -1}, {"api=11", -1}, {"api=11.16", -1}, {"pitch=3", -1},
        {"pitch=0", -1}, {"maxsize=8x8", -1}, {"fail=nvEncLockBitstream", -1}, {"fail=nvEncLockBitstream:0", -1},
        {"fail=:1", -1}, {"nodevice=1", -1}, {"cap=2,bogus", -1},
    };
    for (const Row &row : rows) EXPECT_EQ(api.driver.configure(row.text), row.result) << (row.text ? row.text : "NULL");
    // A refused text leaves the configuration as it was.
    ASSERT_EQ(api.driver.configure("api=10.0"), 0);
    ASSERT_EQ(api.driver.configure("api=9.1,bogus"), -1);
    uint32_t version = 0;
    EXPECT_EQ(api.maxVersion(&version), NV_ENC_SUCCESS);
    EXPECT_EQ(version, 0xA0u);
}

TEST_F(DriverDoubleTest, NoDevice) {
    ASSERT_EQ(api.driver.configure("nodevice"), 0);
    int count = -1;
    CUdevice device = -1;
    CUcontext context = nullptr;
    EXPECT_EQ(int(api.cu.init(0)), 100);
    EXPECT_EQ(api.cu.deviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(int(api.cu.deviceGet(&device, 0)), 101);
    EXPECT_EQ(int(api.cu.ctxCreate(&context, 0, 0)), 101);
    EXPECT_EQ(api.driver.violation(), "");
}

// NV12 first when offered; each offer as configured.
TEST_F(DriverDoubleTest, OffersTheInputFormatsItIsTold) {
    struct Row {
        const char *options;
        std::vector<NV_ENC_BUFFER_FORMAT> formats;
    };
    const Row rows[] = {
        {"", {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_IYUV}},
        {"formats=both", {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_IYUV}},
        {"formats=nv12", {NV_ENC_BUFFER_FORMAT_NV12}},
        {"formats=iyuv", {NV_ENC_BUFFER_FORMAT_IYUV}},
        {"formats=yv12", {NV_ENC_BUFFER_FORMAT_YV12}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        ASSERT_EQ(api.driver.configure(row.options), 0);
        Encoder e(api);
        ASSERT_EQ(e.open(), NV_ENC_SUCCESS);
        uint32_t count = 0;
        ASSERT_EQ(api.nv.nvEncGetInputFormatCount(e.session, NV_ENC_CODEC_H264_GUID, &count), NV_ENC_SUCCESS);
        std::vector<NV_ENC_BUFFER_FORMAT> formats(4);
        uint32_t listed = 0;
        ASSERT_EQ(api.nv.nvEncGetInputFormats(e.session, NV_ENC_CODEC_H264_GUID, formats.data(), 4, &listed), NV_ENC_SUCCESS);
        formats.resize(listed);
        EXPECT_EQ(count, row.formats.size());
        EXPECT_EQ(formats, row.formats);
        EXPECT_EQ(e.close(), "");
    }
    EXPECT_EQ(api.driver.violation(), "");
}

// Two devices, the first without H.264: its sessions list HEVC alone.
TEST_F(DriverDoubleTest, DevicesAndOneWithoutH264) {
    ASSERT_EQ(api.driver.configure("devices=2,noh264=0"), 0);
    ASSERT_EQ(api.cu.init(0), CUDA_SUCCESS);
    int count = 0;
    ASSERT_EQ(api.cu.deviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 2);
    for (int ordinal = 0; ordinal < 2; ++ordinal) {
        SCOPED_TRACE("device " + std::to_string(ordinal));
        CUdevice device = -1;
        CUcontext context = nullptr;
        ASSERT_EQ(api.cu.deviceGet(&device, ordinal), CUDA_SUCCESS);
        ASSERT_EQ(api.cu.ctxCreate(&context, 0, device), CUDA_SUCCESS);
        NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = open_params(context);
        void *session = nullptr;
        ASSERT_EQ(api.nv.nvEncOpenEncodeSessionEx(&p, &session), NV_ENC_SUCCESS);
        GUID guid{};
        uint32_t listed = 0;
        ASSERT_EQ(api.nv.nvEncGetEncodeGUIDs(session, &guid, 1, &listed), NV_ENC_SUCCESS);
        ASSERT_EQ(listed, 1u);
        EXPECT_EQ(memcmp(&guid, ordinal == 0 ? &NV_ENC_CODEC_HEVC_GUID : &NV_ENC_CODEC_H264_GUID, sizeof guid), 0);
        EXPECT_EQ(api.nv.nvEncDestroyEncoder(session), NV_ENC_SUCCESS);
        CUcontext popped = nullptr;
        api.cu.ctxPop(&popped);
        EXPECT_EQ(api.cu.ctxDestroy(context), CUDA_SUCCESS);
    }
    CUdevice device = -1;
    EXPECT_EQ(int(api.cu.deviceGet(&device, 2)), 101);
    EXPECT_NE(api.driver.violation().find("ordinal 2 of 2 device(s)"), std::string::npos) << api.driver.violation();
}

// As a GPU that serves 64-bit clients only: a 32-bit process finds no device, or has its
// session refused (a session to destroy all the same); a 64-bit one encodes.
TEST_F(DriverDoubleTest, Refuse32TurnsAwayOnly32BitClients) {
    const bool client32 = sizeof(void *) == 4;
    ASSERT_EQ(api.driver.configure("refuse32=cuda"), 0);
    int count = -1;
    EXPECT_EQ(int(api.cu.init(0)), client32 ? 100 : 0);
    EXPECT_EQ(api.cu.deviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, client32 ? 0 : 1);

    ASSERT_EQ(api.driver.configure("refuse32=session"), 0);
    Encoder e(api);
    EXPECT_EQ(e.open(), client32 ? NV_ENC_ERR_UNSUPPORTED_DEVICE : NV_ENC_SUCCESS);
    EXPECT_NE(e.session, nullptr);
    if (client32) {
        EXPECT_NE(std::string(api.nv.nvEncGetLastErrorString(e.session)).find("64-bit clients only"), std::string::npos);
    }
    EXPECT_EQ(e.close(), "");
    EXPECT_EQ(api.driver.violation(), "");
}

// Each mapping of a half counts, and so does each unmapping, across the halves' own lives.
TEST(DriverDoubleMappings, LoadsAndUnloadsAreCountedAcrossReloads) {
    int loads = 0, unloads = 0;
    {
        DriverDouble driver;
        ASSERT_TRUE(driver.loaded()) << driver.error();
        loads = driver.mappings("encode_loads");
        unloads = driver.mappings("encode_unloads");
        EXPECT_GE(loads, 1);
        EXPECT_GE(driver.mappings("cuda_loads"), 1);
        EXPECT_EQ(driver.mappings("nothing"), -1);
    }
    DriverDouble again;  // nothing else of this process holds the double
    ASSERT_TRUE(again.loaded()) << again.error();
    EXPECT_EQ(again.mappings("encode_loads"), loads + 1);
    EXPECT_EQ(again.mappings("encode_unloads"), unloads + 1);
}

TEST_F(DriverDoubleTest, OlderApiVersionIsReportedAndRefused) {
    ASSERT_EQ(api.driver.configure("api=11.0"), 0);
    uint32_t version = 0;
    ASSERT_EQ(api.maxVersion(&version), NV_ENC_SUCCESS);
    EXPECT_EQ(version, 0xB0u);
    Encoder e(api);
    EXPECT_EQ(e.open(), NV_ENC_ERR_INVALID_VERSION);
    EXPECT_EQ(e.session, nullptr);
    EXPECT_NE(api.driver.violation().find("offers API 11.0 only"), std::string::npos) << api.driver.violation();
}

// A consumer GPU's cap: the open beyond it fails with NV_ENC_ERR_OUT_OF_MEMORY and hands
// back a session that must be destroyed; one closed makes room for another.
TEST_F(DriverDoubleTest, SessionCap) {
    for (int cap : {3, 1}) {
        SCOPED_TRACE("cap " + std::to_string(cap));
        ASSERT_EQ(api.driver.configure(cap == 3 ? "" : "cap=1"), 0);
        std::vector<std::unique_ptr<Encoder>> open;
        for (int i = 0; i < cap; ++i) {
            open.push_back(std::make_unique<Encoder>(api));
            ASSERT_EQ(open.back()->start(64, 48, 10, 10), "") << "session " << i;
        }
        Encoder beyond(api);
        EXPECT_EQ(beyond.open(), NV_ENC_ERR_OUT_OF_MEMORY);
        ASSERT_NE(beyond.session, nullptr);
        EXPECT_EQ(api.driver.live("sessions"), cap + 1);
        EXPECT_EQ(beyond.close(), "");
        EXPECT_EQ(api.driver.live("sessions"), cap);
        EXPECT_EQ(open.front()->close(), "");
        Encoder again(api);
        EXPECT_EQ(again.start(64, 48, 10, 10), "");
        EXPECT_EQ(api.driver.violation(), "");
    }
}

struct FailCase {
    const char *options;
    const char *failingStep;  // the step the client sees fail, as Encoder names it
    bool atClose;             // the failure shows when closing
};

void PrintTo(const FailCase &c, std::ostream *out) { *out << c.options; }

// The client's pipeline, 3 pictures: each failure shows at its own step, its code as asked,
// and a client that goes on releasing leaves nothing alive.
const FailCase kFailCases[] = {
    {"fail=cuCtxCreate_v2:1", "open returned 1", false},  // no context: Encoder::open's NV_ENC_ERR_NO_ENCODE_DEVICE
    {"fail=nvEncOpenEncodeSessionEx:1", "open returned 20", false},
    {"fail=nvEncOpenEncodeSessionEx:1:10", "open returned 10", false},
    {"fail=nvEncGetEncodePresetConfigEx:1", "nvEncGetEncodePresetConfigEx returned 20", false},
    {"fail=nvEncInitializeEncoder:1", "nvEncInitializeEncoder returned 20", false},
    {"fail=nvEncCreateBitstreamBuffer:1", "buffer creation returned 20", false},
    {"fail=nvEncLockInputBuffer:2", "nvEncLockInputBuffer returned 20", false},
    {"fail=nvEncUnlockInputBuffer:3", "nvEncUnlockInputBuffer returned 20", false},
    {"fail=nvEncEncodePicture:2:8", "nvEncEncodePicture returned 8", false},
    {"fail=nvEncLockBitstream:3", "nvEncLockBitstream returned 20", false},
    {"fail=nvEncUnlockBitstream:1", "nvEncUnlockBitstream returned 20", false},
    {"fail=nvEncDestroyInputBuffer:1", "nvEncDestroyInputBuffer returned 20", true},
    {"fail=nvEncDestroyBitstreamBuffer:1", "nvEncDestroyBitstreamBuffer returned 20", true},
    {"fail=nvEncDestroyEncoder:1", "nvEncDestroyEncoder returned 20", true},
    {"fail=cuCtxDestroy_v2:1:999", "cuCtxDestroy_v2 returned 999", true},
};

class FailTest : public DriverDoubleTest, public testing::WithParamInterface<FailCase> {};

TEST_P(FailTest, TheNthCallFailsAndReleasesStillRelease) {
    const FailCase &c = GetParam();
    ASSERT_EQ(api.driver.configure(c.options), 0);
    std::string failed;
    {
        Encoder e(api);
        failed = e.start(64, 48, 10, 10);
        for (int i = 0; i < 3 && failed.empty(); ++i) {
            std::vector<uint8_t> bytes;
            NV_ENC_PIC_TYPE type;
            failed = e.push(picture_of(64, 48, lossless_test::Content::Noise, uint32_t(i)), uint64_t(i), &bytes, &type);
        }
        const std::string closed = e.close();
        if (c.atClose) {
            EXPECT_EQ(failed, "");
            failed = closed;
        } else {
            EXPECT_EQ(closed, "");
        }
    }
    EXPECT_EQ(failed, c.failingStep);
    // The driver's own words name this very failure (NVENC's: CUDA has error codes only).
    const std::string options = c.options;
    const std::string injected = options.substr(0, options.find(':', options.find(':') + 1));
    if (injected.rfind("fail=nvEnc", 0) == 0) {
        const std::string why = api.nv.nvEncGetLastErrorString(nullptr);
        EXPECT_NE(why.find("failure injected by VELOSTRA_NVDOUBLE (" + injected + ")"), std::string::npos) << why;
    }
    EXPECT_EQ(api.driver.violation(), "");
    EXPECT_EQ(api.driver.leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, FailTest, testing::ValuesIn(kFailCases),
                         [](const testing::TestParamInfo<FailCase> &info) {
                             std::string name = info.param.options + 5;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST_F(DriverDoubleTest, CallsAreCountedAndReset) {
    Encoder e(api);
    ASSERT_EQ(e.start(64, 48, 10, 10), "");
    std::vector<uint8_t> bytes;
    NV_ENC_PIC_TYPE type;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(e.push(picture_of(64, 48, lossless_test::Content::Gradient, 1), 0, &bytes, &type), "");
    EXPECT_EQ(api.driver.calls("nvEncEncodePicture"), 2);
    EXPECT_EQ(api.driver.calls("cuCtxCreate_v2"), 1);  // the CUDA half, asked through the encode half
    EXPECT_EQ(api.driver.live("contexts"), 1);
    EXPECT_EQ(api.driver.live("sessions"), 1);
    EXPECT_EQ(api.driver.live("input_buffers"), 1);
    EXPECT_EQ(api.driver.live("bitstream_buffers"), 1);
    EXPECT_EQ(api.driver.live("locks"), 0);
    EXPECT_EQ(api.driver.live("nothing"), -1);
    ASSERT_EQ(api.driver.configure(""), 0);
    EXPECT_EQ(api.driver.calls("nvEncEncodePicture"), 0);
    EXPECT_EQ(e.close(), "");
}

// What the client asked of nvEncInitializeEncoder, in one line; the display aspect ratio
// reaches the stream as its sample aspect ratio.
TEST_F(DriverDoubleTest, LastInitAndAspect) {
    EXPECT_EQ(api.driver.last_init(), "");
    Encoder e(api);
    ASSERT_EQ(e.open(), NV_ENC_SUCCESS);
    NV_ENC_CONFIG config;
    ASSERT_EQ(e.preset(&config), NV_ENC_SUCCESS);
    config.gopLength = 30;
    config.frameIntervalP = 1;
    config.encodeCodecConfig.h264Config.repeatSPSPPS = 1;
    config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    config.rcParams.averageBitRate = 2000000;
    config.rcParams.maxBitRate = 3000000;
    NV_ENC_INITIALIZE_PARAMS p = e.init_params(64, 48, &config);
    p.darWidth = 16;
    p.darHeight = 9;
    p.frameRateNum = 30000;
    p.frameRateDen = 1001;
    ASSERT_EQ(api.nv.nvEncInitializeEncoder(e.session, &p), NV_ENC_SUCCESS);
    EXPECT_EQ(api.driver.last_init(),
              "width=64 height=48 darw=16 darh=9 fps=30000/1001 gop=30 idr=250 rc=vbr bitrate=2000000 "
              "maxbitrate=3000000 preset=P4 tuning=ll profile=auto format=iyuv repeatspspps=1 framep=1 ptd=1");
    e.width = 64, e.height = 48;
    ASSERT_EQ(e.create_buffers(), NV_ENC_SUCCESS);
    std::vector<uint8_t> stream;
    NV_ENC_PIC_TYPE type;
    ASSERT_EQ(e.push(picture_of(64, 48, lossless_test::Content::Gradient, 3), 7, &stream, &type), "");
    EXPECT_EQ(e.close(), "");
    const std::string folder = media::scratch_folder("aspect");
    std::ofstream(folder + "/stream.264", std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
    const media::Decoded decoded = media::decode_with_ffmpeg(folder + "/stream.264");
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.aspect, "4:3");  // 16:9 shown from 64x48 samples
    if (!HasFailure()) std::filesystem::remove_all(folder);
}

// The benchmark's mode: a small fixed packet, the picture types still those of the gop.
TEST_F(DriverDoubleTest, CheapModeGivesASmallPacket) {
    ASSERT_EQ(api.driver.configure("cheap"), 0);
    Encoder e(api);
    ASSERT_EQ(e.start(1920, 1080, 2, 2), "");
    std::string types;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> bytes;
        NV_ENC_PIC_TYPE type;
        ASSERT_EQ(e.push(picture_of(1920, 1080, lossless_test::Content::Gradient, 1), 0, &bytes, &type), "");
        EXPECT_LT(bytes.size(), 64u);
        types += type == NV_ENC_PIC_TYPE_IDR ? 'R' : 'P';
    }
    EXPECT_EQ(types, "RPR");
    EXPECT_EQ(e.close(), "");
    EXPECT_EQ(api.driver.violation(), "");
}

// VELOSTRA_NVDOUBLE is read when the libraries load (each test runs in a process of its own).
TEST(DriverDoubleEnvironment, IsReadAtLoad) {
    os::set_variable("VELOSTRA_NVDOUBLE", "api=9.2,cap=0");
    Api api;
    ASSERT_EQ(api.start(), "");
    os::set_variable("VELOSTRA_NVDOUBLE", nullptr);
    uint32_t version = 0;
    ASSERT_EQ(api.maxVersion(&version), NV_ENC_SUCCESS);
    EXPECT_EQ(version, 0x92u);
    EXPECT_EQ(api.driver.violation(), "");
}

TEST(DriverDoubleEnvironment, AnUnreadableOneIsReported) {
    os::set_variable("VELOSTRA_NVDOUBLE", "cap=lots");
    Api api;
    ASSERT_EQ(api.start(), "");
    os::set_variable("VELOSTRA_NVDOUBLE", nullptr);
    EXPECT_NE(api.driver.violation().find("VELOSTRA_NVDOUBLE: cannot read \"cap=lots\""), std::string::npos)
        << api.driver.violation();
}

// VELOSTRA_NVDOUBLE_REPORT (named before the halves are mapped): each half appends its final
// state when it is unmapped, for a test whose double lives in another process: a context
// left alive and a violation show, and a second hold's end, which unmaps nothing, adds none.
TEST(DriverDoubleReport, EachHalfReportsItsFinalStateWhenUnmapped) {
    const std::string file = media::scratch_folder("DriverDoubleReport") + "/report.txt";
    os::set_variable("VELOSTRA_NVDOUBLE_REPORT", file.c_str());
    {
        Api api;
        ASSERT_EQ(api.start(), "");
        os::set_variable("VELOSTRA_NVDOUBLE_REPORT", nullptr);
        CUcontext kept = api.make_context();
        ASSERT_NE(kept, nullptr);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(kept);  // left alive on purpose, for the report to show
#endif
        EXPECT_EQ(api.cu.ctxDestroy(nullptr), 201);
        Api again;  // the same mappings: its end unmaps nothing
        ASSERT_EQ(again.start(), "");
    }
    std::ifstream in(file, std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string process = " process " + std::to_string(os::process_id()) + "\n";
    EXPECT_NE(report.find(std::string("library ") + os::kCudaDriverFile + process +
                          "live contexts 1\n"
                          "calls cuCtxCreate_v2 1\n"
                          "calls cuCtxDestroy_v2 1\n"
                          "calls cuCtxPopCurrent_v2 1\n"
                          "calls cuDeviceGet 1\n"
                          "calls cuInit 1\n"
                          "violation cuCtxDestroy_v2: not a live context\n"
                          "end\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(std::string("library ") + os::kEncodeDriverFile + process +
                          "live sessions 0\nlive input_buffers 0\nlive bitstream_buffers 0\nlive locks 0\n"),
              std::string::npos)
        << report;
    size_t blocks = 0;
    for (size_t at = report.find("end\n"); at != std::string::npos; at = report.find("end\n", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 2u) << report;
}

}  // namespace
}  // namespace nvdouble_test
