// OggDecoder::Decode into half-second regions against a plain ov_read loop
// over the same file: 60 s of the measurement's passage, 48 kHz stereo,
// quality 5. Each iteration decodes the whole file from its start. After the
// runs it prints the decoder's bytes per second as a fraction of ov_read's.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_signal.h"
#include "decoder/ogg_decoder.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::uint32_t kHalfSecondBytes = bench::kRate * bench::kChannels * 2 / 2;

// The file both benchmarks read, written once to a temporary directory.
class BenchFile {
public:
    BenchFile() : path(dir.File("music.ogg")) {
        if (dir.path.empty() ||
            !oggwriter::WriteFile(path, oggwriter::Encode(bench::Music(60.0), bench::kQuality))) {
            std::abort();
        }
    }
    const char* Path() const { return path.c_str(); }

private:
    const test_support::TempDir dir;
    const std::string path;
};

const BenchFile& File() {
    static const BenchFile file;
    return file;
}

void BM_OggDecoder(benchmark::State& state) {
    Tul::OggDecoder decoder(File().Path());
    if (!decoder.IsReady()) {
        state.SkipWithError("the decoder did not open the file");
        return;
    }
    std::vector<unsigned char> region(kHalfSecondBytes);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        decoder.Rewind();
        bool isEnd = false;
        while (!isEnd) {
            std::uint32_t written = 0;
            decoder.Decode(region.data(), kHalfSecondBytes, &written, &isEnd);
            bytes += written;
        }
        benchmark::DoNotOptimize(region.data());
    }
    state.SetBytesProcessed(bytes);
}

void BM_OvRead(benchmark::State& state) {
    OggVorbis_File file;
    if (ov_fopen(File().Path(), &file) != 0) {
        state.SkipWithError("ov_fopen failed");
        return;
    }
    std::vector<char> region(kHalfSecondBytes);
    std::int64_t bytes = 0;
    int stream = 0;
    for (auto _ : state) {
        ov_time_seek(&file, 0.0);
        for (;;) {
            // Half-second regions in requests of at most 4096 bytes, as the
            // decoder makes them, minus everything the decoder adds.
            std::uint32_t filled = 0;
            long got = 1;
            while (filled < kHalfSecondBytes && got != 0) {
                const std::uint32_t want = std::min<std::uint32_t>(4096, kHalfSecondBytes - filled);
                got = ov_read(&file, region.data() + filled, static_cast<int>(want), 0, 2, 1,
                              &stream);
                if (got > 0) filled += static_cast<std::uint32_t>(got);
            }
            bytes += filled;
            if (got == 0) break;
        }
        benchmark::DoNotOptimize(region.data());
    }
    ov_clear(&file);
    state.SetBytesProcessed(bytes);
}

// With repetitions, "max" is the fastest repetition's bytes per second: on a
// shared machine, the one least disturbed by others.
double Max(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

BENCHMARK(BM_OggDecoder)->Unit(benchmark::kMillisecond)->ComputeStatistics("max", Max);
BENCHMARK(BM_OvRead)->Unit(benchmark::kMillisecond)->ComputeStatistics("max", Max);

// Prints as usual and keeps every run's bytes per second, so the ratio can be
// given from the medians and the fastest repetitions when repetitions are
// asked for, or from the single runs otherwise.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that the output reads well in a log.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end() || run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") median[name] = rate->second.value;
                if (run.aggregate_name == "max") fastest[name] = rate->second.value;
            } else {
                single[name] = rate->second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (median.size() == 2) {
            PrintRatio("medians", median);
            PrintRatio("fastest repetitions", fastest);
        } else {
            PrintRatio("single runs", single);
        }
        std::fflush(stdout);
    }

private:
    static void PrintRatio(const char* of, const std::map<std::string, double>& rates) {
        const auto ours = rates.find("BM_OggDecoder");
        const auto plain = rates.find("BM_OvRead");
        if (ours == rates.end() || plain == rates.end() || plain->second <= 0) return;
        std::printf("OggDecoder::Decode / ov_read, bytes per second (%s): %.3f (goal >= 0.98)\n",
                    of, ours->second / plain->second);
    }

    std::map<std::string, double> median;
    std::map<std::string, double> fastest;
    std::map<std::string, double> single;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    File();  // encode the file before any timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
