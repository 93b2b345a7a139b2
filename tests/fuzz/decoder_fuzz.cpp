// Fuzz entry point for the decoders: the input is a small control header and
// an Ogg file. The file is opened from a memory-backed file as the program
// opens it (OpenFile, which picks OggDecoder or OpusDecoder by what the
// first pages hold; where it makes neither, the decoder that bit 4 names
// opens it anyway, so that both refuse it as they must), and decoded in
// regions whose sizes, looping and rewinds the header chooses, up to a bound
// of output. Any broken promise of Decode stops the run with abort(), so both
// libFuzzer and the corpus replay report it.
//
// Header (kHeaderBytes):
//   byte 0      bit 0: loop from the start; bit 1: toggle loop before each
//               region; bit 2: rewind before the first region (as a player
//               does) and again half way;
//               bit 3: recompute the checksum of every page, so that
//               mutations reach the codec instead of being dropped as
//               damaged pages;
//               bit 4: OpusDecoder, not OggDecoder, where OpenFile makes neither
//   bytes 1..7  region size codes, used in turn (see RegionSize)
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/ogg_decoder.h"
#include "decoder/open_file.h"
#include "decoder/opus_decoder.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/guarded_region.h"
#include "tests/support/ogg_pages.h"

namespace {

constexpr std::size_t kGuardBytes = 64;
constexpr unsigned char kUnwritten = 0xCD;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "decoder fuzz: %s\n", what);
        std::abort();
    }
}

// A memory-backed file that holds the current input; opened by name through
// /proc so that the decoder reads it as it reads any file.
class InputFile {
public:
    InputFile() : fd(memfd_create("decoder-fuzz-input", 0)) {
        Check(fd >= 0, "memfd_create failed");
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~InputFile() { close(fd); }

    void Write(const std::uint8_t* data, std::size_t size) {
        Check(ftruncate(fd, 0) == 0, "ftruncate failed");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            Check(n > 0, "pwrite failed");
            done += static_cast<std::size_t>(n);
        }
    }
    const char* Path() const { return path.c_str(); }

private:
    int fd;
    std::string path;
};

// One call of Decode into a region framed by guard bytes, checking what
// every caller relies on: nothing outside the region is touched, and every
// byte from the reported count on is silence.
struct RegionResult {
    bool result;
    std::uint32_t written;
    bool isEnd;
};

// Recomputes the checksum of every complete page in `file`.
void ResealPages(std::vector<std::uint8_t>& file) {
    for (const test_support::OggPage& page : test_support::OggPages(file)) {
        test_support::ResealPage(file, page);
    }
}

RegionResult DecodeRegion(Tul::PCMDecoder& decoder, std::uint32_t size) {
    test_support::GuardedRegion frame(size, kGuardBytes, kUnwritten);
    unsigned char* region = frame.data();
    constexpr std::uint32_t kUntouchedCount = 0xFFFFFFFFu;
    RegionResult r{false, kUntouchedCount, false};
    const bool ready = decoder.IsReady();
    r.result = decoder.Decode(region, size, &r.written, &r.isEnd);

    Check(frame.GuardBeforeIntact(), "write before the region");
    Check(frame.GuardAfterIntact(), "write after the region");
    if (!ready) {
        Check(!r.result, "Decode succeeded on a decoder that is not ready");
        Check(r.written == kUntouchedCount, "written stored by a decoder that is not ready");
        Check(frame.Untouched(kUnwritten), "region written");
        return r;
    }
    Check(r.result, "Decode failed on a ready decoder");
    Check(r.written <= size, "written exceeds the region");
    Check(frame.ZeroFrom(r.written), "region not silent behind the decoded bytes");
    if (r.isEnd) Check(r.written < size || size == 0, "isEnd with a full region");
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < fuzz_input::kHeaderBytes) return 0;
    const std::uint8_t flags = data[0];
    static InputFile file;
    if (flags & fuzz_input::kReseal) {
        std::vector<std::uint8_t> resealed(data + fuzz_input::kHeaderBytes, data + size);
        ResealPages(resealed);
        file.Write(resealed.data(), resealed.size());
    } else {
        file.Write(data + fuzz_input::kHeaderBytes, size - fuzz_input::kHeaderBytes);
    }

    std::unique_ptr<Tul::PCMDecoder> opened = Tul::OpenFile(file.Path()).decoder;
    if (!opened && (flags & fuzz_input::kOpus)) {
        opened = std::make_unique<Tul::OpusDecoder>(file.Path());
    } else if (!opened) {
        opened = std::make_unique<Tul::OggDecoder>(file.Path());
    }
    Tul::PCMDecoder& decoder = *opened;
    bool loop = (flags & fuzz_input::kLoop) != 0;
    decoder.SetLoop(loop);

    std::size_t produced = 0;
    for (int call = 0; call < fuzz_input::kMaxRegions && produced < fuzz_input::kMaxOutput;
         ++call) {
        if (flags & fuzz_input::kToggleLoop) decoder.SetLoop(loop = !loop);
        if ((flags & fuzz_input::kRewind) && (call == 0 || call == fuzz_input::kMaxRegions / 2)) {
            decoder.Rewind();
        }
        const std::uint32_t regionSize = fuzz_input::RegionSize(data[1 + call % 7]);
        const RegionResult r = DecodeRegion(decoder, regionSize);
        if (!r.result) break;
        produced += regionSize;
        // A stream that ended without looping stays at its end: silence only.
        if (r.isEnd && !loop) {
            const RegionResult after = DecodeRegion(decoder, regionSize);
            Check(after.written == 0 && after.isEnd, "decoding went on after the end");
            break;
        }
    }

    // A null region is refused whatever state the decoder is in.
    std::uint32_t written = 1;
    bool isEnd = false;
    const bool ready = decoder.IsReady();
    Check(!decoder.Decode(nullptr, 16, &written, &isEnd), "Decode accepted a null region");
    if (ready) Check(written == 0 && isEnd, "null region without isEnd and written 0");
    return 0;
}
