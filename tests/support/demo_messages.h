// What the console program prints at each of its eleven steps, taken from
// its own table (demo/messages.h, Shift_JIS), and those bytes in another
// character set as a terminal in that charset shows them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

constexpr std::size_t kDemoSteps = 11;

// A locale whose character set is Shift_JIS, as LC_ALL. It need not be
// installed (the program knows it by its name): in it the program writes its
// messages' own bytes, also to a terminal, where the C locale gets UTF-8.
// The tests that compare those bytes on a terminal run in it.
constexpr char kShiftJisLocale[] = "ja_JP.SJIS";
constexpr char kShiftJisLocaleVariable[] = "LC_ALL=ja_JP.SJIS";

// The steps' messages in step order, as the program holds them.
std::vector<std::string> StepMessages();

// `text` from one character set to another, through iconv; none when iconv
// has no such conversion or the text does not convert whole.
std::optional<std::string> Convert(const std::string& text, const char* from, const char* to);

// `shiftJis` (code page 932) in `charset`, as the program converts it.
inline std::optional<std::string> FromShiftJis(const std::string& shiftJis, const char* charset) {
    return Convert(shiftJis, "CP932", charset);
}

// The first `count` step messages one after another, in `charset` (null:
// the Shift_JIS bytes themselves); empty when they cannot be converted.
std::string StepsOutput(std::size_t count, const char* charset = nullptr);

}  // namespace test_support
