// The mixer's cost: one second of 48 kHz stereo from one playing one-second
// buffer, rendered the way the output asks for it (in device periods), with
// volume and pan set and, for comparison, at neutral settings where samples
// pass unchanged. "percent_of_core" is the CPU time of one rendered second as
// a percentage of a second.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/mixer.h"
#include "device/mixer_output.h"
#include "device/sdl_output.h"
#include "device/sound_buffer.h"

namespace {

using namespace win32;
using namespace audio;

constexpr DWORD kRate = 48000;
constexpr WORD kChannels = 2;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Settings {
    LONG volume;
    LONG pan;
};

void MixOneSecond(benchmark::State& state, Settings settings) {
    const auto mixer = std::make_shared<MixerOutput>(DeviceFormat{kRate, kChannels});
    const std::size_t period = SdlOutput::PeriodFrames(kRate);
    mixer->SetPeriodFrames(static_cast<std::uint32_t>(period));

    WAVEFORMATEX format{};
    format.wFormatTag = 1;  // PCM
    format.nChannels = kChannels;
    format.nSamplesPerSec = kRate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = kChannels * 2;
    format.nAvgBytesPerSec = kRate * format.nBlockAlign;
    DSBUFFERDESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags =
        DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY | DSBCAPS_GLOBALFOCUS;
    desc.dwBufferBytes = format.nAvgBytesPerSec;
    desc.lpwfxFormat = &format;
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    if (FAILED(CreateSecondaryBuffer(mixer, &desc, &buffer))) {
        state.SkipWithError("CreateSecondaryBuffer failed");
        return;
    }

    // A full-scale-ish tone, so that gains and clipping do real work.
    LPVOID audio1 = nullptr;
    LPVOID audio2 = nullptr;
    DWORD bytes1 = 0;
    DWORD bytes2 = 0;
    if (FAILED(buffer->Lock(0, 0, &audio1, &bytes1, &audio2, &bytes2, DSBLOCK_ENTIREBUFFER))) {
        state.SkipWithError("Lock failed");
        buffer->Release();
        return;
    }
    auto* samples = static_cast<std::int16_t*>(audio1);
    for (DWORD i = 0; i < bytes1 / 2; ++i) {
        samples[i] = static_cast<std::int16_t>(
            std::lround(30000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * (i / 2) / kRate)));
    }
    buffer->Unlock(audio1, bytes1, audio2, bytes2);
    buffer->SetVolume(settings.volume);
    buffer->SetPan(settings.pan);
    buffer->Play(0, 0, DSBPLAY_LOOPING);

    std::vector<std::int16_t> out(period * kChannels);
    const double cpuBefore = ThreadCpuSeconds();
    for (auto _ : state) {
        for (std::size_t done = 0; done < kRate; done += period) {
            mixer->Render(out.data(), std::min<std::size_t>(period, kRate - done));
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    buffer->Release();
    // One iteration is one second of sound: its CPU time as a percentage of
    // that second.
    state.counters["percent_of_core"] = 100.0 * cpu / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(MixOneSecond, volume_and_pan, Settings{-2000, 3000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MixOneSecond, neutral, Settings{0, 0})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
