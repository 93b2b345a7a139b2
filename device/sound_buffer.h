// The secondary sound buffer's DirectSound face: it checks each call, counts
// references, keeps the outstanding locks, and turns the controls into the
// render's state (device/ring_render.h) and calls on its stream. Play starts
// the stream; Stop pauses it (what the server holds stays queued, so the
// next Play goes on with the very next frame); SetCurrentPosition, SetVolume
// and SetPan make it discard what it holds, so the change is heard at once.
//
// When the stream loses its server, every control still applies to the
// buffer's state and nothing renders; GetStatus adds DSBSTATUS_BUFFERLOST.
// The device's Reconnector then opens a stream on the next output that
// answers (Reopen), and the buffer plays on from its cursor after replaying
// what the lost server held unheard.
//
// Every method may be called from any thread, while the stream renders.
// Lock hands out bytes of the ring that the caller fills with no lock held
// (ring_render.h says which may be written while the buffer plays); Unlock
// publishes them. Lock order: controlMutex, the output's lock, the render's
// mutex; `locksMutex` is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/dsound.h"
#include "device/output.h"
#include "device/reconnect.h"
#include "device/ring_render.h"
#include "platform/thread_check.h"

namespace audio {

// Checks a secondary buffer description. return: DS_OK, or the negative
// code that CreateSoundBuffer answers for it.
win32::HRESULT ValidateBufferDesc(win32::LPCDSBUFFERDESC desc);

// Creates a secondary buffer that plays through a stream of its own on
// `output`, which it keeps alive. With a reconnector, the buffer joins it and
// gets a new stream when its server goes away; without one, a lost stream
// stays lost. On failure *buffer is null and the result negative.
win32::HRESULT CreateSecondaryBuffer(std::shared_ptr<Output> output, win32::LPCDSBUFFERDESC desc,
                                     win32::LPDIRECTSOUNDBUFFER* buffer,
                                     std::shared_ptr<Reconnector> reconnector = nullptr);

// What a buffer's stream is, for the device's report.
struct StreamReport {
    bool hasStream;
    win32::WAVEFORMATEX file;  // the buffer's own format
    DeviceFormat stream;
    std::string buffering;  // OutputStream::Buffering
};

class SoundBuffer final : public win32::IDirectSoundBuffer8, private StreamOwner {
public:
    win32::HRESULT QueryInterface(win32::REFIID riid, win32::LPVOID* object) override;
    win32::ULONG AddRef() override;
    win32::ULONG Release() override;

    win32::HRESULT GetCurrentPosition(win32::DWORD* playCursor, win32::DWORD* writeCursor) override;
    win32::HRESULT GetVolume(win32::LONG* volume) override;
    win32::HRESULT GetPan(win32::LONG* pan) override;
    win32::HRESULT GetFrequency(win32::DWORD* frequency) override;
    win32::HRESULT GetStatus(win32::DWORD* status) override;
    win32::HRESULT Lock(win32::DWORD offset, win32::DWORD bytes, win32::LPVOID* audio1,
                        win32::DWORD* audioBytes1, win32::LPVOID* audio2, win32::DWORD* audioBytes2,
                        win32::DWORD flags) override EXCLUDES(locksMutex);
    win32::HRESULT Play(win32::DWORD reserved1, win32::DWORD priority, win32::DWORD flags) override
        EXCLUDES(controlMutex);
    win32::HRESULT SetCurrentPosition(win32::DWORD newPosition) override EXCLUDES(controlMutex);
    win32::HRESULT SetVolume(win32::LONG volume) override EXCLUDES(controlMutex);
    win32::HRESULT SetPan(win32::LONG pan) override EXCLUDES(controlMutex);
    win32::HRESULT SetFrequency(win32::DWORD frequency) override EXCLUDES(controlMutex);
    win32::HRESULT Stop() override EXCLUDES(controlMutex);
    win32::HRESULT Unlock(win32::LPVOID audio1, win32::DWORD audioBytes1, win32::LPVOID audio2,
                          win32::DWORD audioBytes2) override EXCLUDES(controlMutex, locksMutex);

    // The play cursor and the position heard (RingRender::HeardPosition);
    // either pointer may be null.
    win32::HRESULT GetHeardPosition(win32::DWORD* playCursor, win32::DWORD* heardCursor);

    StreamReport Report() const EXCLUDES(controlMutex);

private:
    friend win32::HRESULT CreateSecondaryBuffer(std::shared_ptr<Output>, win32::LPCDSBUFFERDESC,
                                                win32::LPDIRECTSOUNDBUFFER*,
                                                std::shared_ptr<Reconnector>);

    SoundBuffer(std::shared_ptr<Output> output, const win32::DSBUFFERDESC& desc,
                std::shared_ptr<Reconnector> reconnector);
    ~SoundBuffer() override;
    // Opens the first stream and sizes the render for its format.
    win32::HRESULT OpenStream() EXCLUDES(controlMutex);

    // Volume and pan, with the control lock held (the other stays as it is):
    // a change makes the stream discard what it holds.
    win32::HRESULT SetLevels(std::int32_t volume, std::int32_t pan) REQUIRES(controlMutex);

    bool StreamLost() const override;
    bool Reopen(const std::shared_ptr<Output>& next, bool* playing) override EXCLUDES(controlMutex);

    struct LockedRegions {
        std::uint8_t* audio1;
        std::uint32_t bytes1;
        std::uint8_t* audio2;
        std::uint32_t bytes2;
    };

    std::atomic<std::uint32_t> refCount{1};
    const std::shared_ptr<Reconnector> reconnector;  // null: no reconnection
    const win32::WAVEFORMATEX format;
    const std::uint32_t flags;

    // Makes each control's state change and its stream call one step; the
    // stream changes only in Reopen, on the reconnect thread.
    mutable threads::CheckedMutex controlMutex;
    std::shared_ptr<Output> output GUARDED_BY(controlMutex);
    std::unique_ptr<OutputStream> stream GUARDED_BY(controlMutex);

    mutable threads::CheckedMutex locksMutex;
    std::vector<LockedRegions> locks GUARDED_BY(locksMutex);

    // Last: its stream is closed in the destructor's body, before it goes.
    RingRender render;
};

}  // namespace audio
