// MP4 and Matroska through the real libavformat 53 (FFmpeg 0.9 and 0.10 alike).
#include <stdio.h>
#include <string.h>

#include "failure.h"
#include "lavc.h"
#include "os/host_os.h"
#include "output/output.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace {

// FFmpeg's words for an error code; where it has none (on Windows it has none for a system
// error), the C library's for an AVERROR(errno) code.
std::string error_text(int code) {
    char text[128];
    if (av_strerror(code, text, sizeof text) >= 0) return text;
    if (code < 0 && -code < 1000) return strerror(-code);
    return "error " + std::to_string(code);
}

class ContainerFile : public PacketSink {
public:
    ContainerFile(OutputKind kind, const std::string &path, const StreamInfo &stream)
        : path_(path), toStandardOutput_(path == "-") {
        try {
            open(kind, stream);
        } catch (...) {
            release();
            throw;
        }
    }

    ~ContainerFile() override {
        if (headerWritten_) av_write_trailer(context_);
        release();
    }

    void write(const uint8_t *data, size_t size, int64_t pts, bool key) override {
        AVPacket packet;
        av_init_packet(&packet);
        packet.data = const_cast<uint8_t *>(data);  // libavformat only reads it
        packet.size = static_cast<int>(size);
        packet.stream_index = stream_->index;
        // The kernels deliver in presentation order, so decoding order is the same.
        // AV_NOPTS_VALUE is an unsigned constant in these headers.
        packet.pts = pts == static_cast<int64_t>(AV_NOPTS_VALUE) ? pts : av_rescale_q(pts, timeBase_, stream_->time_base);
        packet.dts = packet.pts;
        packet.duration = static_cast<int>(av_rescale_q(1, timeBase_, stream_->time_base));
        if (key) packet.flags |= AV_PKT_FLAG_KEY;
        check(av_interleaved_write_frame(context_, &packet), "refused the packet of time stamp " + std::to_string(pts));
    }

    void close() override {
        headerWritten_ = false;
        check(av_write_trailer(context_), "could not end the file");
        if (toStandardOutput_) {
            release();
            return;
        }
        // avio_close neither flushes nor tells a failed write: both are asked here.
        avio_flush(context_->pb);
        check(0, "could not end the file");
        int closed = avio_close(context_->pb);
        context_->pb = nullptr;
        if (closed < 0) throw Failure("cannot write the output file " + path_ + ": " + error_text(closed) + ".");
        release();
    }

private:
    void open(OutputKind kind, const StreamInfo &stream) {
        av_register_all();
        const char *name = kind == OutputKind::Mp4 ? "mp4" : "matroska";
        AVOutputFormat *format = av_guess_format(name, nullptr, nullptr);
        if (format == nullptr) throw Failure(std::string("libavformat has no ") + name + " muxer.");
        context_ = avformat_alloc_context();
        if (context_ == nullptr) throw Failure("libavformat could not allocate a format context.");
        context_->oformat = format;
        snprintf(context_->filename, sizeof context_->filename, "%s", path_.c_str());

        stream_ = avformat_new_stream(context_, nullptr);
        if (stream_ == nullptr) throw Failure("libavformat could not add a stream.");
        AVCodecContext *codec = stream_->codec;
        codec->codec_type = AVMEDIA_TYPE_VIDEO;
        codec->codec_id = CODEC_ID_H264;
        codec->width = stream.format.width;
        codec->height = stream.format.height;
        codec->pix_fmt = PIX_FMT_YUV420P;
        // One tick per picture, as the encoder counts them.
        timeBase_.num = stream.format.rate.den;
        timeBase_.den = stream.format.rate.num;
        codec->time_base = timeBase_;
        AVRational aspect = {stream.format.aspect.num, stream.format.aspect.den};
        codec->sample_aspect_ratio = aspect;
        stream_->sample_aspect_ratio = aspect;
        AVRational rate = {stream.format.rate.num, stream.format.rate.den};
        stream_->r_frame_rate = rate;
        stream_->avg_frame_rate = rate;
        if (format->flags & AVFMT_GLOBALHEADER) codec->flags |= CODEC_FLAG_GLOBAL_HEADER;
        // Annex-B SPS/PPS: the muxers build avcC from them. libavformat frees the block.
        codec->extradata = static_cast<uint8_t *>(av_mallocz(stream.headerSize + FF_INPUT_BUFFER_PADDING_SIZE));
        if (codec->extradata == nullptr) throw Failure("out of memory.");
        memcpy(codec->extradata, stream.headers, static_cast<size_t>(stream.headerSize));
        codec->extradata_size = stream.headerSize;

        if (toStandardOutput_) {
            open_standard_output(stream.headerSize);
        } else {
            int opened = avio_open(&context_->pb, path_.c_str(), AVIO_FLAG_WRITE);
            if (opened < 0) {
                context_->pb = nullptr;
                throw Failure("cannot write the output file " + path_ + ": " + error_text(opened) + ".");
            }
        }
        check(avformat_write_header(context_, nullptr), "refused the stream");
        headerWritten_ = true;
    }

    // The build has only the file protocol, so standard output gets an I/O context of its
    // own. It cannot seek, and says so: the Matroska muxer then writes a stream without
    // the cues and duration it would go back for, and leaves the segment's size unknown.
    // Its seeks back within the header stay inside the buffer, which the header must fit.
    void open_standard_output(int headerSize) {
        host_os::set_binary_mode(stdout);  // as for Annex-B
        int size = (1 << 16) + headerSize;
        auto *buffer = static_cast<unsigned char *>(av_malloc(static_cast<size_t>(size)));
        if (buffer == nullptr) throw Failure("out of memory.");
        context_->pb = avio_alloc_context(buffer, size, 1, this, nullptr, write_standard_output, nullptr);
        if (context_->pb == nullptr) {
            av_free(buffer);
            throw Failure("out of memory.");
        }
        context_->pb->seekable = 0;
    }

    // libavformat keeps only a code for the failure; its words are kept here. No
    // exception may cross libavformat's frames.
    static int write_standard_output(void *opaque, uint8_t *data, int size) {
        auto *self = static_cast<ContainerFile *>(opaque);
        try {
            write_to_standard_output(data, static_cast<size_t>(size));
            return size;
        } catch (const Failure &failure) {
            try {
                if (self->writeFailure_.empty()) self->writeFailure_ = failure.what();
            } catch (...) {
            }
        } catch (...) {
        }
        return AVERROR(EIO);
    }

    // A result below 0, or a write error the I/O layer kept to itself, ends the run.
    void check(int result, const std::string &what) {
        if (!writeFailure_.empty()) throw Failure(writeFailure_);
        int error = result < 0 ? result : context_->pb->error;
        if (error < 0)
            throw Failure("libavformat " + what + " while writing " + (toStandardOutput_ ? "standard output" : path_) +
                          " (" + error_text(error) + ").");
    }

    void release() {
        if (context_ == nullptr) return;
        if (context_->pb != nullptr && toStandardOutput_) {
            av_free(context_->pb->buffer);
            av_free(context_->pb);
        } else if (context_->pb != nullptr) {
            avio_close(context_->pb);
        }
        context_->pb = nullptr;
        avformat_free_context(context_);
        context_ = nullptr;
    }

    std::string path_;
    bool toStandardOutput_;
    std::string writeFailure_;  // the sentence of standard output's first failed write
    AVFormatContext *context_ = nullptr;
    AVStream *stream_ = nullptr;
    AVRational timeBase_ = {1, 25};
    bool headerWritten_ = false;
};

}  // namespace

bool containers_built() { return true; }

std::unique_ptr<PacketSink> open_container(OutputKind kind, const std::string &path, const StreamInfo &stream) {
    return std::make_unique<ContainerFile>(kind, path, stream);
}
