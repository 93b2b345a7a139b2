/*
 * Streams here only register a source with the shared mixer for as long as they live; rendering is
 * left to the mixer.
 */
#include "device/mixer_output.h"

namespace audio {

namespace {

class MixerStream final : public OutputStream {
public:
    MixerStream(std::shared_ptr<MixerOutput> mixer, MixSource* source)
        : mixer(std::move(mixer)), source(source) {
        // The parameter has been moved from and is null by now, so this-> is needed to reach the
        // member.
        this->mixer->Add(source);
    }
    ~MixerStream() override { mixer->Remove(source); }

    DeviceFormat Format() const override { return mixer->Format(); }
    void Start() override {}
    void Pause() override {}
    void Discard() override {}  // the mixer holds nothing that it has rendered
    std::size_t QueuedFrames() const override { return 0; }
    std::size_t ReadAheadFrames() const override { return mixer->PeriodFrames(); }
    // Discard never requeues anything, so the source need keep no rendered frames for replay.
    std::size_t MaxQueuedFrames() const override { return 0; }

private:
    const std::shared_ptr<MixerOutput> mixer;
    MixSource* const source;
};

}  // namespace

std::unique_ptr<OutputStream> MixerOutput::OpenStream(DeviceFormat, MixSource* source) {
    return std::make_unique<MixerStream>(shared_from_this(), source);
}

}  // namespace audio
