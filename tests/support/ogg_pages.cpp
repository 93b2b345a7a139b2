/*
 * Walks the raw bytes of an Ogg file page by page, and lets libogg rewrite a page's checksum.
 * OggPages records each page's offset and size, which ResealPage later uses to find the header and
 * body in the same buffer, so the bytes may change in between but not move.
 */
#include "tests/support/ogg_pages.h"

#include <ogg/ogg.h>

#include <cstring>

namespace test_support {
namespace {

constexpr std::size_t kPageHeader = 27;  // before the segment table

}  // namespace

std::vector<OggPage> OggPages(const std::uint8_t* file, std::size_t size) {
    std::vector<OggPage> pages;
    std::size_t at = 0;
    while (at + kPageHeader <= size) {
        if (std::memcmp(file + at, "OggS", 4) != 0) {
            ++at;
            continue;
        }
        const std::size_t segments = file[at + 26];
        if (at + kPageHeader + segments > size) break;
        std::size_t body = 0;
        int packetsEnded = 0;
        for (std::size_t s = 0; s < segments; ++s) {
            const std::uint8_t lacing = file[at + kPageHeader + s];
            body += lacing;
            // A lacing value of 255 means the packet goes on: 300 bytes are laced 255, 45 and
            // count once, at the 45.
            packetsEnded += lacing < 255;
        }
        const std::size_t pageSize = kPageHeader + segments + body;
        if (at + pageSize > size) break;
        std::uint64_t granule = 0;
        // Stored least significant byte first, so the loop starts from the highest.
        for (int b = 7; b >= 0; --b) granule = granule << 8 | file[at + 6 + b];
        pages.push_back({at, pageSize, static_cast<std::int64_t>(granule), packetsEnded});
        at += pageSize;
    }
    return pages;
}

void ResealPage(std::vector<std::uint8_t>& file, const OggPage& where) {
    unsigned char* at = file.data() + where.offset;
    ogg_page page;
    page.header = at;
    page.header_len = static_cast<long>(kPageHeader + at[26]);
    page.body = at + page.header_len;
    page.body_len = static_cast<long>(where.size) - page.header_len;
    ogg_page_checksum_set(&page);
}

}  // namespace test_support
