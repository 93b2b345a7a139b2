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

// How long a reader waits after an Escape that ends a read for the rest of
// a sequence. A terminal emulator, ssh and the pseudo-terminal hand a key's
// sequence over in one write, and its bytes are read together; where a line
// splits them, the rest follows at once (a byte takes 4.2 ms at 2400 baud,
// 1 ms at 9600). A person, and a held key's repeat (some 30 a second), is
// far slower than this.
constexpr int kSequenceGapMs = 5;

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
