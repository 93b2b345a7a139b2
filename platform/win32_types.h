// Win32-style scalar types and the PCM format record, so that code above the
// platform layer reads as it would against the Windows SDK.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win32 {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using LPVOID = void*;
using LPCSTR = const char*;
using LPSTR = char*;
using SHORT = std::int16_t;

struct HWND__;
using HWND = HWND__*;  // An opaque window handle; null when there is none.

constexpr WORD WAVE_FORMAT_PCM = 1;

#pragma pack(push, 1)
// The multimedia PCM format record: 18 bytes, no padding between fields.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is an 18-byte packed record");
using LPWAVEFORMATEX = WAVEFORMATEX*;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

}  // namespace win32
