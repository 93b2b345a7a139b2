// A region for a decoder to write into, framed on both sides by guard bytes
// of a known value, so that a write outside it shows. The region itself
// starts filled with `fill` too, so that what was written shows as well.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

class GuardedRegion {
public:
    static constexpr unsigned char kGuard = 0xA5;

    GuardedRegion(std::size_t size, std::size_t guardBytes, unsigned char fill = kGuard)
        : bytes(size + 2 * guardBytes, kGuard), guard(guardBytes), size(size) {
        std::fill(data(), data() + size, fill);
    }

    unsigned char* data() { return bytes.data() + guard; }
    const unsigned char* data() const { return bytes.data() + guard; }
    std::uint32_t length() const { return static_cast<std::uint32_t>(size); }
    std::vector<std::uint8_t> Prefix(std::size_t count) const {
        return std::vector<std::uint8_t>(data(), data() + count);
    }

    bool GuardBeforeIntact() const { return AllAre(bytes.data(), guard, kGuard); }
    bool GuardAfterIntact() const { return AllAre(data() + size, guard, kGuard); }
    bool GuardsIntact() const { return GuardBeforeIntact() && GuardAfterIntact(); }
    // Every byte of the region from `from` on is silence.
    bool ZeroFrom(std::size_t from) const {
        return from <= size && AllAre(data() + from, size - from, 0);
    }
    // The region and its guards hold what they were made with.
    bool Untouched(unsigned char fill = kGuard) const {
        return GuardsIntact() && AllAre(data(), size, fill);
    }

private:
    static bool AllAre(const unsigned char* at, std::size_t count, unsigned char value) {
        return std::all_of(at, at + count, [value](unsigned char b) { return b == value; });
    }

    std::vector<unsigned char> bytes;
    std::size_t guard;
    std::size_t size;
};

}  // namespace test_support
