/*
 * Builds the shared test helpers: synthetic pictures that change smoothly with an index, scans of
 * Annex-B byte streams for start codes and NAL unit types, a wrapper that feeds access units to
 * FFmpeg's H.264 decoder and records each picture it outputs, and a libavformat probe that
 * describes a file's video stream and counts its packets. A decoder object keeps its own context,
 * frame, packet and picture list; call finish after the last decode so pictures the decoder still
 * holds reach pictures().
 */
#include "H264TestSupport.h"

#include <cmath>
#include <cstdlib>

#include "Platform/Core/KitLog.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace testsupport {

// Luma is a sine-cosine pattern of 128 ± 100 and chroma is diagonal bands of 128 ± 40, shifted by
// plane number. `index` shifts the phase, so neighbouring pictures differ only a little. Only
// `width` bytes of each row are written, so any stride padding is left as it was.
void fillYUV420(platform::PixelBuffer& picture, int index)
{
    for (size_t plane = 0; plane < picture.planeCount(); ++plane) {
        uint8_t* base = picture.baseAddressOfPlane(plane);
        const size_t stride = picture.bytesPerRowOfPlane(plane);
        const size_t width = picture.widthOfPlane(plane);
        const size_t height = picture.heightOfPlane(plane);
        for (size_t y = 0; y < height; ++y) {
            for (size_t x = 0; x < width; ++x) {
                const double v =
                    plane == 0
                        ? 128 + 100 * std::sin((double(x) + 2.0 * index) / 23.0) * std::cos((double(y) + index) / 17.0)
                        : 128 + 40 * std::sin((double(x + y) + index) / 31.0 + double(plane));
                // v stays within 28..228, so the rounded value always fits in a byte.
                base[y * stride + x] = static_cast<uint8_t>(std::lround(v));
            }
        }
    }
}

void fillBGRA(platform::PixelBuffer& picture, int index)
{
    uint8_t* base = picture.baseAddress();
    const size_t stride = picture.bytesPerRow();
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            uint8_t* p = base + size_t(y) * stride + size_t(x) * 4;
            p[0] = static_cast<uint8_t>(128 + 100 * std::sin((x + 2.0 * index) / 19.0));
            p[1] = static_cast<uint8_t>(128 + 100 * std::cos((y + index) / 13.0));
            // The red channel is a ramp that wraps at 256, e.g. x + y + index = 300 gives 44.
            p[2] = static_cast<uint8_t>((x + y + index) & 0xff);
            p[3] = 255;
        }
    }
}

namespace {

// Offsets of the first byte of every unit (just past each 3-byte start code).
std::vector<size_t> unitStarts(std::span<const uint8_t> data)
{
    std::vector<size_t> starts;
    // With the bound i + 3 <= size, a trailing "00 00" is never read past the end. For "00 00 00
    // 01" the match is found at i = 1, giving a start of 4.
    for (size_t i = 0; i + 3 <= data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with ++i, this resumes the scan just after the matched code.
            i += 2;
        }
    }
    return starts;
}

}  // namespace

std::vector<int> nalTypes(std::span<const uint8_t> annexB)
{
    std::vector<int> types;
    for (size_t start : unitStarts(annexB)) {
        // A start code at the very end gives start == size and is skipped rather than read. & 0x1f
        // takes nal_unit_type, e.g. 0x65 gives 5 (IDR) and 0x67 gives 7 (SPS).
        if (start < annexB.size())
            types.push_back(annexB[start] & 0x1f);
    }
    return types;
}

bool everyUnitHasFourByteStartCode(std::span<const uint8_t> annexB)
{
    const auto starts = unitStarts(annexB);
    // The stream must open with exactly 00 00 00 01 (first unit at offset 4), with no bytes before
    // it.
    if (starts.empty() || starts.front() != 4)
        return false;
    for (size_t start : starts) {
        // The byte before each three-byte code must be zero. start < 4 guards against indexing
        // below zero.
        if (start < 4 || annexB[start - 4] != 0)
            return false;
    }
    return true;
}

H264Decoder::H264Decoder(std::span<const uint8_t> extradata)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_.reset(avcodec_alloc_context3(codec));
    if (!extradata.empty()) {
        // FFmpeg's decoder requires the zeroed padding after extradata, which av_mallocz provides.
        context_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(extradata.begin(), extradata.end(), context_->extradata);
        context_->extradata_size = static_cast<int>(extradata.size());
    }
    // A single thread keeps frame threading from holding pictures back behind later input.
    context_->thread_count = 1;
    // If opening fails, the context is reset to null, so decode returns false and finish does
    // nothing.
    if (avcodec_open2(context_.get(), codec, nullptr) < 0)
        context_.reset();
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
}

bool H264Decoder::decode(std::span<const uint8_t> accessUnit)
{
    if (!context_ || av_new_packet(packet_.get(), static_cast<int>(accessUnit.size())) < 0)
        return false;
    std::copy(accessUnit.begin(), accessUnit.end(), packet_->data);
    const int ret = avcodec_send_packet(context_.get(), packet_.get());
    // The packet is released right after sending. A refused send, including EAGAIN, counts as
    // failure.
    av_packet_unref(packet_.get());
    if (ret < 0)
        return false;
    receive();
    return true;
}

void H264Decoder::finish()
{
    if (!context_)
        return;
    // A null packet puts the decoder into draining, so receive then collects every picture still
    // held.
    avcodec_send_packet(context_.get(), nullptr);
    receive();
}

void H264Decoder::receive()
{
    // The loop runs until the decoder needs more input or reaches end of stream. Unreferencing
    // lets frame_ be reused for the next picture.
    while (avcodec_receive_frame(context_.get(), frame_.get()) >= 0) {
        pictures_.push_back(
            {frame_->width, frame_->height, frame_->key_frame != 0, av_get_picture_type_char(frame_->pict_type)});
        av_frame_unref(frame_.get());
    }
}

bool probe(const std::filesystem::path& file, ProbedStream& stream)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0)
        return false;
    // The deleter closes the input on every return path after a successful open.
    std::unique_ptr<AVFormatContext, decltype([](AVFormatContext* c) { avformat_close_input(&c); })> input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return false;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        return false;
    const AVCodecParameters* par = input->streams[index]->codecpar;
    stream.codec = avcodec_get_name(par->codec_id);
    stream.profile = par->profile;
    stream.width = par->width;
    stream.height = par->height;
    stream.videoDelay = par->video_delay;
    platform::AVPacketPtr packet(av_packet_alloc());
    // Reads to end of file, counting only packets of the chosen video stream, including those
    // flagged key.
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            stream.packets += 1;
            stream.keyPackets += (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        }
        av_packet_unref(packet.get());
    }
    return true;
}

void expectH264WithoutReordering(const std::filesystem::path& file, int profile, int width, int height,
                                 ProbedStream& stream)
{
    // When this fails it returns only from this helper; the calling test keeps running.
    ASSERT_TRUE(probe(file, stream)) << file;
    EXPECT_EQ(stream.codec, "h264");
    EXPECT_EQ(stream.profile, profile);
    EXPECT_EQ(stream.videoDelay, 0);
    EXPECT_EQ(stream.width, width);
    EXPECT_EQ(stream.height, height);
}

void LogCapturingTest::SetUp()
{
    // Only FFmpeg messages at error level or worse are printed.
    av_log_set_level(AV_LOG_ERROR);
}

}  // namespace testsupport
