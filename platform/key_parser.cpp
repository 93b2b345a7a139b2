/*
 * Runs each byte through a four-state machine whose state outlives the call, so a sequence split
 * between two reads is still recognised; a press stays latched until TakePress clears it.
 */
#include "platform/key_parser.h"

namespace console {
namespace {

constexpr unsigned char kEscape = 0x1B;

}  // namespace

void EscapeKeyParser::Feed(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Feed(bytes[i]);
}

void EscapeKeyParser::NothingFollowed() {
    // In the middle of a longer sequence, or with no Escape open, a pause is not a press and the
    // state stays.
    if (state != State::AfterEscape) return;
    state = State::Ground;
    pressed = true;
}

bool EscapeKeyParser::TakePress() {
    const bool was = pressed;
    pressed = false;
    return was;
}

// Escape sequences: ESC [ params/intermediates final (CSI), ESC O x (SS3),
// ESC x (Alt+x). ESC ESC is a lone Escape followed by a new start.
void EscapeKeyParser::Feed(unsigned char byte) {
    switch (state) {
        case State::Ground:
            if (byte == kEscape) state = State::AfterEscape;
            break;
        case State::AfterEscape:
            if (byte == kEscape) {
                // The state stays AfterEscape, since the second Escape is open in turn: ESC ESC [
                // A gives one press, then an arrow key.
                pressed = true;
            } else if (byte == '[') {
                state = State::ControlSequence;
            } else if (byte == 'O') {
                state = State::SingleShift;
            } else {
                state = State::Ground;
            }
            break;
        case State::ControlSequence:
            if (byte == kEscape) {
                state = State::AfterEscape;
            } else if (byte >= 0x40 && byte <= 0x7E) {
                // Parameters lie below 0x40, so ESC [ 1 ; 5 C ends only at C (0x43).
                state = State::Ground;
            }
            break;
        case State::SingleShift:
            state = byte == kEscape ? State::AfterEscape : State::Ground;
            break;
    }
}

}  // namespace console
