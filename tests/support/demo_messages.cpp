/*
 * Builds the text expected from the demo's steps out of its own message constants, and recodes
 * text through iconv. StepsOutput takes the list from StepMessages, joins the first messages and
 * hands the joined bytes to Convert by way of FromShiftJis, so one failure empties the whole
 * result.
 */
#include "tests/support/demo_messages.h"

#include <iconv.h>

#include "demo/messages.h"

namespace test_support {

std::vector<std::string> StepMessages() {
    namespace messages = Tul::messages;
    // Order matters, since StepsOutput cuts this list by position; kPlayingAgain stands twice,
    // after the pause and after the stop.
    return {messages::kPlaying,        messages::kPaused,       messages::kPlayingAgain,
            messages::kStoppedRewound, messages::kPlayingAgain, messages::kVolumeLowered,
            messages::kVolumeRestored, messages::kPannedLeft,   messages::kPannedRight,
            messages::kPanCentred,     messages::kStopped};
}

std::optional<std::string> Convert(const std::string& text, const char* from, const char* to) {
    const iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four bytes a byte: room for any of the charsets the tests name.
    std::string out(text.size() * 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const bool converted =
        iconv(converter, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) &&
        inLeft == 0;
    iconv_close(converter);
    if (!converted) return std::nullopt;
    // iconv lowered outLeft by what it wrote: 10 bytes in give a buffer of 40, and 15 written
    // leave 25, so 15 are kept.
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
