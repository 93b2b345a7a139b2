// decode_floor [--paced] FILE SECONDS: decodes the first SECONDS of FILE with
// plain ov_read calls and keeps nothing of the PCM. Its CPU time is the floor
// that a player of the same file cannot go below.
//
// Without --paced, in one hot loop, as fast as it goes. With --paced, at the
// pace and cadence of oggstream's refill thread, so that the floor pays the
// cache and wake-up costs a real-time player pays: a one-second ring, its
// first half decoded at the start and its second right after, then a look
// every 100 ms at where a reader going at the file's rate would be, and the
// half it has just left decoded again, until SECONDS have gone by.
#include <time.h>
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr long kPollNanoseconds = 100'000'000;  // the refill thread's look

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Decodes into `bytes` of `out`; what it got (short at the file's end).
long long Decode(OggVorbis_File& file, char* out, long long bytes) {
    long long total = 0;
    int stream = 0;
    while (total < bytes) {
        const long ask = static_cast<long>(bytes - total < 4096 ? bytes - total : 4096);
        const long got = ov_read(&file, out + total, static_cast<int>(ask), 0, 2, 1, &stream);
        if (got == 0) break;
        if (got > 0) total += got;
    }
    return total;
}

long long Hot(OggVorbis_File& file, long long wanted) {
    static char buffer[4096];
    long long total = 0;
    while (total < wanted) {
        const long long got = Decode(file, buffer, wanted - total < 4096 ? wanted - total : 4096);
        if (got == 0) break;
        total += got;
    }
    return total;
}

long long Paced(OggVorbis_File& file, long long bytesPerSecond, int frameBytes, double seconds) {
    // The halves meet on a whole frame, as the player's do.
    const long long ringBytes = bytesPerSecond;
    const long long boundary = ringBytes / 2 / frameBytes * frameBytes;
    std::vector<char> ring(static_cast<std::size_t>(ringBytes));
    long long total = Decode(file, ring.data(), boundary);
    total += Decode(file, ring.data() + boundary, ringBytes - boundary);
    const double start = Now();
    bool secondHalfNext = false;
    const timespec poll{0, kPollNanoseconds};
    while (Now() - start < seconds) {
        nanosleep(&poll, nullptr);
        const double elapsed = Now() - start;
        const auto cursor =
            static_cast<long long>(elapsed * static_cast<double>(bytesPerSecond)) % ringBytes;
        if (!secondHalfNext && cursor >= boundary) {
            total += Decode(file, ring.data(), boundary);
        } else if (secondHalfNext && cursor < boundary) {
            total += Decode(file, ring.data() + boundary, ringBytes - boundary);
        } else {
            continue;
        }
        secondHalfNext = !secondHalfNext;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const bool paced = argc == 4 && std::strcmp(argv[1], "--paced") == 0;
    if (argc != 3 && !paced) {
        std::fprintf(stderr, "usage: decode_floor [--paced] FILE SECONDS\n");
        return 2;
    }
    const char* path = argv[argc - 2];
    const double seconds = std::atof(argv[argc - 1]);
    OggVorbis_File file;
    if (ov_fopen(path, &file) != 0) {
        std::fprintf(stderr, "decode_floor: cannot open %s\n", path);
        return 1;
    }
    const vorbis_info* info = ov_info(&file, -1);
    const int frameBytes = info->channels * 2;
    const long long bytesPerSecond = static_cast<long long>(info->rate) * frameBytes;
    const auto wanted = static_cast<long long>(seconds * static_cast<double>(bytesPerSecond));
    const long long total =
        paced ? Paced(file, bytesPerSecond, frameBytes, seconds) : Hot(file, wanted);
    ov_clear(&file);
    std::printf("%lld\n", total);
    return total >= wanted ? 0 : 1;
}
