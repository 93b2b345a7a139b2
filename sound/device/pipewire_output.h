// The PipeWire output: one stream per secondary buffer on the PipeWire
// daemon, which mixes them. libpipewire is loaded at run time, so a process
// that plays elsewhere never maps it.
#pragma once

#include <memory>

#include "sound/device/output.h"

namespace win32 {

// Connects to the PipeWire daemon named by the environment as libpipewire
// reads it (PIPEWIRE_REMOTE, XDG_RUNTIME_DIR). Null at once when libpipewire
// is not installed or no daemon answers; nothing is started to answer.
std::shared_ptr<Output> OpenPipeWireOutput();

}  // namespace win32
