#include "decoder/open_file.h"

#include <errno.h>
#include <fcntl.h>
#include <ogg/ogg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "decoder/ogg_decoder.h"
#include "decoder/opus_decoder.h"

namespace Tul {

namespace {

// How far into a file the first page is looked for: as far as libvorbisfile
// and libopusfile look for it before they give up.
constexpr long kSearchBytes = 64 * 1024;
constexpr long kReadBytes = 4096;

Codec CodecOf(const ogg_page& page) {
    const auto starts = [&page](const char* magic, long length) {
        return page.body_len >= length && std::memcmp(page.body, magic, length) == 0;
    };
    if (starts("\x01vorbis", 7)) return Codec::Vorbis;
    if (starts("OpusHead", 8)) return Codec::Opus;
    return Codec::None;
}

// The codec of the first stream that the file's beginning-of-stream pages
// start (a multiplexed file may start others first); None where no page
// starts the file, or none of them is Vorbis or Opus. False, with errno set,
// where the file cannot be read.
bool ReadCodec(int fd, Codec* codec) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    *codec = Codec::None;
    bool readable = true;
    long searched = 0;
    bool pagesEnded = false;
    while (!pagesEnded) {
        ogg_page page;
        const int found = ogg_sync_pageout(&sync, &page);
        if (found > 0) {
            *codec = CodecOf(page);
            pagesEnded = *codec != Codec::None || !ogg_page_bos(&page);
            continue;
        }
        if (found < 0) continue;  // bytes that start no page, skipped
        if (searched >= kSearchBytes) break;
        char* buffer = ogg_sync_buffer(&sync, kReadBytes);
        const ssize_t got = read(fd, buffer, kReadBytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            readable = got == 0;
            break;
        }
        ogg_sync_wrote(&sync, got);
        searched += got;
    }
    const int error = errno;
    ogg_sync_clear(&sync);
    errno = error;
    return readable;
}

// A decoder of that kind, opened on `path`, which was found rewindable.
template <typename Decoder>
std::unique_ptr<PCMDecoder> Opened(const char* path) {
    auto decoder = std::make_unique<Decoder>();
    decoder->OpenRewindable(path);
    return decoder;
}

std::unique_ptr<PCMDecoder> DecoderFor(Codec codec, const char* path) {
    return codec == Codec::Vorbis ? Opened<OggDecoder>(path) : Opened<OpusDecoder>(path);
}

OpenFailure RewindFailureOf(const struct stat& status) {
    if (S_ISFIFO(status.st_mode)) return OpenFailure::Pipe;
    if (S_ISSOCK(status.st_mode)) return OpenFailure::Socket;
    if (S_ISCHR(status.st_mode)) return OpenFailure::CharacterDevice;
    return OpenFailure::None;
}

}  // namespace

const char* CodecName(Codec codec) {
    switch (codec) {
        case Codec::Vorbis:
            return "Ogg Vorbis";
        case Codec::Opus:
            return "Ogg Opus";
        case Codec::None:
            break;
    }
    return "";
}

OpenFailure RewindFailure(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 ? RewindFailureOf(status) : OpenFailure::None;
}

OpenedFile OpenFile(const char* path) {
    OpenedFile file;
    const auto fail = [&file](OpenFailure failure, int error = 0) {
        file.failure = failure;
        file.error = error;
        return std::move(file);
    };
    struct stat status;
    if (stat(path, &status) != 0) return fail(OpenFailure::System, errno);
    if (const OpenFailure failure = RewindFailureOf(status); failure != OpenFailure::None) {
        return fail(failure);
    }
    if (S_ISDIR(status.st_mode)) return fail(OpenFailure::System, EISDIR);

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(OpenFailure::System, errno);
    const bool readable = ReadCodec(fd, &file.codec);
    const int readError = errno;
    close(fd);
    if (!readable) return fail(OpenFailure::System, readError);
    if (file.codec == Codec::None) return fail(OpenFailure::NotVorbisOrOpus);

    file.decoder = DecoderFor(file.codec, path);
    if (!file.decoder->IsReady()) {
        file.decoder.reset();
        return fail(OpenFailure::Damaged);
    }
    return file;
}

}  // namespace Tul
