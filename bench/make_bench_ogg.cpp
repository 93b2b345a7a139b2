// make_bench_ogg DIR: writes the measurement's material into DIR:
//   test.ogg       60 s of the passage, 48 kHz stereo, quality 5
//   cut20.ogg      its first 20 s, for players that play a file to its end
//   cut5.ogg       its first 5 s, for the shorter runs that record the sink
//   cut1.ogg       its first second, for the runs that time first sound only
//   reference.raw  test.ogg decoded with plain ov_read (s16le, interleaved),
//                  to find stretches of it in a recording
#include <cstdio>
#include <string>

#include "bench/bench_signal.h"

namespace {

bool Write(const std::string& path, const oggwriter::Bytes& bytes) {
    if (bytes.empty() || !oggwriter::WriteFile(path, bytes)) {
        std::fprintf(stderr, "make_bench_ogg: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_bench_ogg DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const oggwriter::Bytes full = oggwriter::Encode(bench::Music(60.0), bench::kQuality);
    const oggwriter::Bytes cut20 = oggwriter::Encode(bench::Music(20.0), bench::kQuality);
    const oggwriter::Bytes cut5 = oggwriter::Encode(bench::Music(5.0), bench::kQuality);
    const oggwriter::Bytes cut1 = oggwriter::Encode(bench::Music(1.0), bench::kQuality);
    const oggwriter::Decoded decoded = oggwriter::ReferenceDecode(full);
    if (!decoded.opened || decoded.errors != 0) {
        std::fprintf(stderr, "make_bench_ogg: the encoded file does not decode\n");
        return 1;
    }
    const bool ok = Write(dir + "/test.ogg", full) && Write(dir + "/cut20.ogg", cut20) &&
                    Write(dir + "/cut5.ogg", cut5) && Write(dir + "/cut1.ogg", cut1) &&
                    Write(dir + "/reference.raw", decoded.pcm);
    return ok ? 0 : 1;
}
