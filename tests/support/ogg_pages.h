// The pages of an Ogg file, found by walking its page headers, and the
// checksum of a page recomputed after its bytes were changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

struct OggPage {
    std::size_t offset;    // of its "OggS" in the file
    std::size_t size;      // header and body
    std::int64_t granule;  // the granule position in its header
    int packetsEnded;      // packets that end on this page
};

// The complete pages of `file`, in file order. Bytes that start no page are
// skipped, so a damaged file yields the pages that are still whole; the walk
// stops at a page that the file cuts short.
std::vector<OggPage> OggPages(const std::uint8_t* file, std::size_t size);
inline std::vector<OggPage> OggPages(const std::vector<std::uint8_t>& file) {
    return OggPages(file.data(), file.size());
}

// Recomputes the checksum of `page` in `file`, so that damage inside it
// reaches the codec instead of being dropped by the page layer.
void ResealPage(std::vector<std::uint8_t>& file, const OggPage& page);

}  // namespace test_support
