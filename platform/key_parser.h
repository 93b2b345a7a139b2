// The keyboard's bytes, as a terminal sends them, parsed into presses of
// Escape: a lone Escape byte is a press; the escape sequences of arrow keys,
// function keys and Alt+key are not. Any number of presses between two
// TakePress calls count as one.
//
// A terminal sends each key's sequence in one write, so its bytes arrive in
// one read. An Escape that is the last byte read so far stays open: it is a
// press when nothing follows it within kSequenceGapMs (the caller waits that
// long and then calls NothingFollowed), and the start of a sequence when the
// rest comes within that time, in the same read or the next.
//
// Threads: an object is used by one thread at a time.
#pragma once

#include <cstddef>

namespace console {

// An Escape followed by more bytes within this time starts a sequence (the
// bytes of one key arrive together; a person types slower than this).
constexpr int kSequenceGapMs = 50;

class EscapeKeyParser {
public:
    // Feeds the bytes of one read.
    void Feed(const unsigned char* bytes, std::size_t count);

    // True when the bytes so far end in an Escape that may still start a
    // sequence.
    bool EscapeOpen() const { return state == State::AfterEscape; }

    // Nothing followed an open Escape within the gap, or the input ended: it
    // was a press.
    void NothingFollowed();

    // True when a press was seen since the previous TakePress.
    bool Pressed() const { return pressed; }

    // Pressed(), and forgets the press.
    bool TakePress();

private:
    enum class State { Ground, AfterEscape, ControlSequence, SingleShift };

    void Feed(unsigned char byte);

    State state = State::Ground;
    bool pressed = false;
};

}  // namespace console
