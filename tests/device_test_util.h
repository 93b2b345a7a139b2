// Helpers shared by the device layer's tests: formats, descriptions, owning
// pointers for COM-style objects, and filling a buffer through Lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sound/device/dsound.h"

namespace device_test {

using namespace win32;

// Builds PCM formats and buffer descriptions for the device tests, owns the objects those tests
// create, and reads or fills their buffers. The owning pointers call Release once where delete
// would run, so a raw pointer handed to one must bring a reference of its own. A description
// stores only the format's address, so the format must outlive its use.
struct Releaser {
    void operator()(IUnknown* object) const { object->Release(); }
};
using BufferPtr = std::unique_ptr<IDirectSoundBuffer, Releaser>;
using DevicePtr = std::unique_ptr<IDirectSound8, Releaser>;

constexpr DWORD kAllControls =
    DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_GLOBALFOCUS;

inline WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits = 16) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Bytes per frame: 2 channels of 16 bits give 4, so a rate of 48000 makes 192000 bytes per
    // second below.
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

inline DSBUFFERDESC Desc(WAVEFORMATEX* format, DWORD bytes, DWORD flags = kAllControls) {
    DSBUFFERDESC d{};
    d.dwSize = sizeof d;
    d.dwFlags = flags;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = format;
    return d;
}

// Writes `bytes` over the whole buffer through a lock of all of it.
inline void FillBytes(IDirectSoundBuffer* buffer, const void* bytes, std::size_t size) {
    LPVOID a1 = nullptr, a2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(buffer->Lock(0, 0, &a1, &n1, &a2, &n2, DSBLOCK_ENTIREBUFFER), DS_OK);
    // Only the first piece is copied into, so size must equal the whole buffer. A failed ASSERT
    // leaves this helper, not the calling test.
    ASSERT_EQ(n1, size);
    std::memcpy(a1, bytes, size);
    ASSERT_EQ(buffer->Unlock(a1, n1, a2, n2), DS_OK);
}

inline void Fill(IDirectSoundBuffer* buffer, const std::vector<std::int16_t>& samples) {
    FillBytes(buffer, samples.data(), samples.size() * sizeof(std::int16_t));
}

inline DWORD PlayCursor(IDirectSoundBuffer* buffer) {
    DWORD play = 0xFFFFFFFF;
    EXPECT_EQ(buffer->GetCurrentPosition(&play, nullptr), DS_OK);
    return play;
}

}  // namespace device_test
