#include "tests/support/demo_messages.h"

#include <iconv.h>

#include "demo/messages.h"

namespace test_support {

std::vector<std::string> StepMessages() {
    namespace messages = Tul::messages;
    return {messages::kPlaying,        messages::kPaused,       messages::kPlayingAgain,
            messages::kStoppedRewound, messages::kPlayingAgain, messages::kVolumeLowered,
            messages::kVolumeRestored, messages::kPannedLeft,   messages::kPannedRight,
            messages::kPanCentred,     messages::kStopped};
}

std::optional<std::string> FromShiftJis(const std::string& shiftJis, const char* charset) {
    const iconv_t converter = iconv_open(charset, "CP932");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(shiftJis.size() * 4, '\0');
    char* in = const_cast<char*>(shiftJis.data());
    std::size_t inLeft = shiftJis.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const bool converted =
        iconv(converter, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) &&
        inLeft == 0;
    iconv_close(converter);
    if (!converted) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

std::string StepsOutput(std::size_t count, const char* charset) {
    const std::vector<std::string> messages = StepMessages();
    std::string all;
    for (std::size_t i = 0; i < count && i < messages.size(); ++i) all += messages[i];
    if (charset == nullptr) return all;
    return FromShiftJis(all, charset).value_or(std::string());
}

}  // namespace test_support
