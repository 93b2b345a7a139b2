// decode_floor FILE SECONDS: decodes the first SECONDS of FILE with a plain
// ov_read loop and throws the PCM away. Its CPU time and memory are the floor
// that a player of the same file cannot go below.
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: decode_floor FILE SECONDS\n");
        return 2;
    }
    OggVorbis_File file;
    if (ov_fopen(argv[1], &file) != 0) {
        std::fprintf(stderr, "decode_floor: cannot open %s\n", argv[1]);
        return 1;
    }
    const vorbis_info* info = ov_info(&file, -1);
    const long long wanted =
        static_cast<long long>(std::atof(argv[2]) * info->rate) * info->channels * 2;
    static char buffer[4096];
    long long total = 0;
    int stream = 0;
    while (total < wanted) {
        const long got = ov_read(&file, buffer, sizeof buffer, 0, 2, 1, &stream);
        if (got == 0) break;
        if (got > 0) total += got;
    }
    ov_clear(&file);
    std::printf("%lld\n", total);
    return total >= wanted ? 0 : 1;
}
