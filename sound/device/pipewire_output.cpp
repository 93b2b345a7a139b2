// The PipeWire output. Until it lands, no PipeWire daemon is ever found, and
// DirectSoundCreate8 goes on to the next output.
#include "sound/device/output.h"

namespace win32 {

std::shared_ptr<Output> OpenPipeWireOutput() { return nullptr; }

}  // namespace win32
