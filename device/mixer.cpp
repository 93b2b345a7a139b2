/*
 * Turns the PCM of playing sources into clipped signed 16-bit output by two routes: Render sums
 * every added source into one stream, and RenderSource renders a single source. Both work in
 * chunks of at most kChunkFrames: they zero a 32-bit accumulator, let the source add to it and
 * clip only afterwards. Sources run with sourcesMutex held in Render and ServerGone, so they must
 * not call a Mixer method that locks it.
 */
#include "device/mixer.h"

#include <algorithm>
#include <cmath>

#include "device/dsound.h"
#include "pcm/sample.h"

namespace audio {

namespace {

double GainOf(std::int32_t hundredthsOfDb) {
    // The formula alone would give 0.00001 at -10000, not silence.
    if (hundredthsOfDb <= win32::DSBVOLUME_MIN) return 0.0;
    if (hundredthsOfDb == 0) return 1.0;
    return std::pow(10.0, hundredthsOfDb / 2000.0);
}

std::int32_t ReadSample(const std::uint8_t* at, unsigned bits) {
    // Unsigned 8-bit has its midpoint at 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
    // 32512.
    if (bits == 8) return (static_cast<std::int32_t>(at[0]) - 128) * 256;
    return ReadLe16(at);
}

}  // namespace

ChannelGains ChannelGains::From(std::int32_t volume, std::int32_t pan, unsigned channels) {
    ChannelGains result{};
    result.unity = true;
    for (unsigned ch = 0; ch < channels; ++ch) {
        std::int32_t level = volume;
        const Side side = SideOf(LayoutOf(channels).speakers[ch]);
        // With volume -600 and pan 1000, a left speaker drops to -1600 (gain about 0.158) while
        // the others stay at -600 (about 0.501).
        if ((side == Side::Left && pan > 0) || (side == Side::Right && pan < 0)) {
            level -= pan > 0 ? pan : -pan;
        }
        result.gain[ch] = GainOf(level);
        if (result.gain[ch] != 1.0) result.unity = false;
    }
    return result;
}

void ReadFrame(const std::uint8_t* frame, unsigned channels, unsigned bits, std::int32_t* out,
               unsigned outChannels) {
    const unsigned bytes = bits / 8;
    if (channels == outChannels) {
        for (unsigned ch = 0; ch < channels; ++ch) out[ch] = ReadSample(frame + ch * bytes, bits);
        return;
    }
    // Holds one whole source frame, so channels must not exceed kMaxChannels.
    std::int32_t in[kMaxChannels];
    for (unsigned ch = 0; ch < channels; ++ch) in[ch] = ReadSample(frame + ch * bytes, bits);
    ChannelMix::Between(channels, outChannels).Apply(in, out);
}

std::size_t RenderSource(MixSource& source, std::int16_t* out, std::size_t frames,
                         const DeviceFormat& format, bool filledOnly) {
    std::array<std::int32_t, Mixer::kChunkFrames * kMaxChannels> accumulator;
    const std::size_t channels = format.channels;
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t chunk = std::min(frames - done, Mixer::kChunkFrames);
        // The array starts uninitialised, and sources add to what is there, so the part in use is
        // cleared for each chunk.
        std::fill(accumulator.begin(), accumulator.begin() + chunk * channels, 0);
        const std::size_t played = filledOnly ? source.MixFilled(accumulator.data(), chunk, format)
                                              : source.MixInto(accumulator.data(), chunk, format);
        Clip(accumulator.data(), out + done * channels, played * channels);
        done += played;
        // A short chunk ends the render: if 2500 frames are asked for and the second chunk plays
        // 300, the result is 1324.
        if (played < chunk) break;
    }
    return done;
}

void Mixer::Render(std::int16_t* out, std::size_t frames) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    const std::size_t channels = format.channels;
    while (frames > 0) {
        const std::size_t chunk = std::min(frames, kChunkFrames);
        const std::size_t samples = chunk * channels;
        std::fill(accumulator.begin(), accumulator.begin() + samples, 0);
        // The returned count can be ignored here, as frames a source doesn't play keep the zeros
        // or the other sources' sound.
        for (MixSource* source : sources) source->MixInto(accumulator.data(), chunk, format);
        Clip(accumulator.data(), out, samples);
        out += samples;
        frames -= chunk;
    }
}

void Mixer::Add(MixSource* source) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    sources.push_back(source);
}

void Mixer::Remove(MixSource* source) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    // Drops every entry for the source, and does nothing if there is none.
    sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

void Mixer::ServerGone() {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    for (MixSource* source : sources) source->ServerGone();
}

std::size_t Mixer::SourceCount() const {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    return sources.size();
}

DeviceFormat Mixer::Format() const {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    return format;
}

void Mixer::SetFormat(DeviceFormat newFormat) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    // Waits for a running Render, so the channel count can't change between its chunks.
    format = newFormat;
}

}  // namespace audio
