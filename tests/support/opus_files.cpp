/*
 * Encodes PCM into Ogg Opus streams in memory by pulling pages out of libopusenc, and decodes such
 * files back to 16-bit samples stored low byte first. EncodeOpusChained runs EncodeOpus once per
 * link and appends the results, so one link that yields nothing empties the whole chain.
 * ReferenceDecodeOpus shares no state with the encoder; each side frees its library handle before
 * it returns.
 */
#include "tests/support/opus_files.h"

#include <opusenc.h>
#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace test_support {

namespace {

constexpr int kMuxingDelay = 4800;  // 100 ms at 48 kHz

int FamilyFor(int channels) { return channels <= 2 ? 0 : channels <= 8 ? 1 : 255; }

std::int16_t ReferenceSample(float value) {
    // 1.0 scales to 32768 and is clipped to 32767, while -1.0 fits exactly as -32768. The clipping
    // has to come before the cast, because converting an out-of-range double to an integer is
    // undefined.
    const double scaled = std::round(static_cast<double>(value) * 32768.0);
    return static_cast<std::int16_t>(std::min(32767.0, std::max(-32768.0, scaled)));
}

}  // namespace

oggwriter::Bytes EncodeOpus(const oggwriter::Pcm& pcm, int serial) {
    oggwriter::Bytes out;
    if (pcm.frames() == 0) return out;  // libopusenc cannot end a stream it never began
    OggOpusComments* comments = ope_comments_create();
    int error = 0;
    OggOpusEnc* encoder = ope_encoder_create_pull(comments, static_cast<opus_int32>(pcm.rate),
                                                  pcm.channels, FamilyFor(pcm.channels), &error);
    ope_comments_destroy(comments);
    if (encoder == nullptr) return out;
    bool good = ope_encoder_ctl(encoder, OPE_SET_SERIALNO(serial)) == OPE_OK &&
                ope_encoder_ctl(encoder, OPE_SET_MUXING_DELAY(kMuxingDelay)) == OPE_OK;
    // With `flush` 0 this takes just the pages that are already complete; with 1 it also forces
    // out a partly filled one.
    const auto takePages = [&](int flush) {
        unsigned char* page = nullptr;
        opus_int32 length = 0;
        while (ope_encoder_get_page(encoder, &page, &length, flush)) {
            out.insert(out.end(), page, page + length);
        }
    };
    constexpr std::size_t kChunk = 960;
    const std::size_t frames = pcm.frames();
    // The last chunk may be short: 2000 frames go in as 960, 960 and 80.
    for (std::size_t done = 0; good && done < frames; done += kChunk) {
        const int count = static_cast<int>(std::min(kChunk, frames - done));
        good =
            ope_encoder_write(encoder, pcm.samples.data() + done * pcm.channels, count) == OPE_OK;
        takePages(0);
    }
    // Draining ends the stream, so it has to precede the final pull of pages.
    good = good && ope_encoder_drain(encoder) == OPE_OK;
    takePages(1);
    ope_encoder_destroy(encoder);
    // Pages taken before a failure are dropped, so a caller sees a whole stream or nothing.
    if (!good) out.clear();
    return out;
}

oggwriter::Bytes EncodeOpusChained(const std::vector<oggwriter::Pcm>& links) {
    oggwriter::Bytes out;
    int serial = 1;
    for (const oggwriter::Pcm& link : links) {
        const oggwriter::Bytes stream = EncodeOpus(link, serial++);
        if (stream.empty()) return {};
        out.insert(out.end(), stream.begin(), stream.end());
    }
    return out;
}

oggwriter::Decoded ReferenceDecodeOpus(const oggwriter::Bytes& file,
                                       oggwriter::ChannelOrder order) {
    oggwriter::Decoded result;
    int error = 0;
    OggOpusFile* opus = op_open_memory(file.data(), file.size(), &error);
    if (opus == nullptr) return result;
    result.opened = true;
    result.channels = op_channel_count(opus, 0);
    result.rate = 48000;
    std::vector<float> chunk(120 * 48 * 8);  // 120 ms of eight channels
    for (;;) {
        int link = 0;
        const int got = op_read_float(opus, chunk.data(), static_cast<int>(chunk.size()), &link);
        if (got == OP_HOLE) {
            ++result.holes;
            continue;
        }
        if (got < 0) {
            ++result.errors;
            break;
        }
        if (got == 0) break;
        // `got` counts frames per channel and belongs to a single link, so that link's own header
        // gives the sample count: 960 stereo frames are 1920 samples.
        const OpusHead* head = op_head(opus, link);
        const std::size_t at = result.pcm.size();
        for (int i = 0; i < got * head->channel_count; ++i) {
            const std::int16_t sample = ReferenceSample(chunk[static_cast<std::size_t>(i)]);
            const auto bits = static_cast<std::uint16_t>(sample);
            result.pcm.push_back(static_cast<unsigned char>(bits & 0xFF));
            result.pcm.push_back(static_cast<unsigned char>(bits >> 8));
        }
        // `at` marks where this chunk began, so the bytes of earlier chunks are not reordered
        // twice.
        if (order == oggwriter::ChannelOrder::Standard && head->mapping_family == 1 &&
            head->channel_count == result.channels) {
            oggwriter::VorbisToStandardOrder(result.pcm.data() + at, result.pcm.size() - at,
                                             head->channel_count);
        }
    }
    op_free(opus);
    return result;
}

}  // namespace test_support
