#include "encoder.h"

#include <limits.h>

#include "failure.h"

namespace {

std::string describe(const EncoderSettings &s) {
    return std::to_string(s.format.width) + "x" + std::to_string(s.format.height) + ", " +
           std::to_string(s.format.rate.num) + "/" + std::to_string(s.format.rate.den) + " pictures per second, gop " +
           std::to_string(s.gop) + ", " + std::to_string(s.bitRate) + " bit/s";
}

// Each result names every cause it can stand for here: velostra-encode has already ruled
// out a missing kernel file, a time base below one picture per second and oversized pictures.
std::string open_failure(int code, const EncoderSettings &s) {
    bool cuda = s.name == "cuda264";
    std::string kernel = cuda ? "the CUDA kernel" : "the NVENC kernel";
    switch (code) {
    case -1:
        return kernel + (cuda ? " did not load, lacks an entry point or created no encoder" : " did not load or created no encoder") +
               ", or the encoder could not allocate its picture buffer (-1)";
    case -2:
        return kernel + (cuda ? " refused the parameters " : " lacks an entry point or refused the parameters ") +
               describe(s) + " (-2)";
    case -3: return kernel + " gave no stream headers, or they could not be copied (-3)";
    case AVERROR(EINVAL): return "libavcodec refused the settings (error -22, EINVAL)";
    case AVERROR(ENOMEM): return "libavcodec ran out of memory (error -12, ENOMEM)";
    default: return "avcodec_open2 returned error " + std::to_string(code);
    }
}

// Room for the largest packet a kernel may hand back: a raw picture padded to whole
// macroblocks, the escape bytes the byte stream may add to it, and the headers.
int output_buffer_size(int width, int height) {
    int64_t macroblocks = static_cast<int64_t>((width + 15) / 16) * ((height + 15) / 16);
    int64_t raw = macroblocks * 384;
    int64_t size = raw + raw / 2 + macroblocks * 16 + 65536;
    if (size < FF_MIN_BUFFER_SIZE) size = FF_MIN_BUFFER_SIZE;
    if (size > INT_MAX) throw Failure("pictures of " + std::to_string(width) + "x" + std::to_string(height) +
                                      " need an output buffer larger than libavcodec can take.");
    return static_cast<int>(size);
}

}  // namespace

Encoder::Encoder(const EncoderSettings &settings)
    : name_(settings.name), width_(settings.format.width), height_(settings.format.height) {
    AVCodec *codec = avcodec_find_encoder_by_name(name_.c_str());
    if (codec == nullptr) throw Failure("libavcodec has no encoder named " + name_ + " after registration.");
    buffer_.resize(static_cast<size_t>(output_buffer_size(settings.format.width, settings.format.height)));
    context_ = avcodec_alloc_context3(codec);
    frame_ = avcodec_alloc_frame();
    if (context_ == nullptr || frame_ == nullptr) {
        av_free(context_);
        av_free(frame_);
        throw Failure("libavcodec could not allocate a codec context.");
    }
    const SourceFormat &format = settings.format;
    context_->width = format.width;
    context_->height = format.height;
    context_->pix_fmt = PIX_FMT_YUV420P;
    // One tick per picture: the time base is the frame rate upside down.
    context_->time_base.num = format.rate.den;
    context_->time_base.den = format.rate.num;
    context_->sample_aspect_ratio.num = format.aspect.num;
    context_->sample_aspect_ratio.den = format.aspect.den;
    context_->bit_rate = settings.bitRate;
    context_->gop_size = settings.gop;
    if (settings.globalHeader) context_->flags |= CODEC_FLAG_GLOBAL_HEADER;
    int opened = avcodec_open2(context_, codec, nullptr);
    if (opened < 0) {
        std::string reason = open_failure(opened, settings);
        // A failed open leaves nothing to close; stream headers are ours to free.
        av_freep(&context_->extradata);
        av_free(context_);
        av_free(frame_);
        throw Failure("cannot open the encoder " + name_ + ": " + reason + ".");
    }
}

Encoder::~Encoder() {
    avcodec_close(context_);
    av_free(context_);
    av_free(frame_);
}

int Encoder::encode(const Picture *picture, int64_t number) {
    const AVFrame *input = nullptr;
    if (picture != nullptr) {
        for (int p = 0; p < 3; p++) {
            // The frame's planes are not const in libavcodec 53, but an encoder only reads them.
            frame_->data[p] = const_cast<uint8_t *>(picture->plane[p]);
            frame_->linesize[p] = picture->stride[p];
        }
        frame_->pts = number - 1;
        input = frame_;
    }
    int result = avcodec_encode_video(context_, buffer_.data(), static_cast<int>(buffer_.size()), input);
    if (result < 0) {
        std::string what = picture ? "picture " + std::to_string(number) : "the end of the stream";
        throw Failure("encoding " + what + " with " + name_ + " failed: " + encode_failure(result) + ".");
    }
    if (result > static_cast<int>(buffer_.size()))
        throw Failure(name_ + " reported a packet larger than the output buffer.");
    return result;
}

void Encoder::resize_context(int width, int height) {
    context_->width = width;
    context_->height = height;
}

std::string Encoder::encode_failure(int code) const {
    switch (code) {
    case -1:
        // The module gives -1 for a picture it cannot pack; libavcodec for a size it rejects.
        if (context_->width != width_ || context_->height != height_)
            return "the codec context was resized to " + std::to_string(context_->width) + "x" +
                   std::to_string(context_->height) + " after the encoder was opened at " + std::to_string(width_) +
                   "x" + std::to_string(height_) + ", and the encoder takes only pictures of the size it was opened with (-1)";
        if (context_->pix_fmt != PIX_FMT_YUV420P)
            return "the codec context's pixel format was changed from yuv420p, the only one the encoder takes (-1)";
        return "the encoder refused the picture (-1), although its size and pixel format (yuv420p) are those it "
               "was opened with";
    case -5: return "the kernel refused the picture (-5)";
    case -6:
        return "the kernel's packet did not fit the output buffer of " + std::to_string(buffer_.size()) +
               " bytes (it was larger, or of negative size), so nothing was delivered (-6)";
    default: return "the encoder returned error " + std::to_string(code);
    }
}

int Encoder::picture_type() const {
    return context_->coded_frame ? static_cast<int>(context_->coded_frame->pict_type) : AV_PICTURE_TYPE_NONE;
}
