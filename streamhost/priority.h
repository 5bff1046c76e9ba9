// Encoders run ahead of everything else on the PC: high priority for the
// process and, where the graphics kernel offers it, realtime GPU scheduling.
// Nothing to do on systems without either.
#pragma once

namespace kv {

// The process behind a system handle; failures are ignored.
void boostProcess(void* processHandle);
// Opens the process by id and boosts it; failures are ignored.
void boostPID(int pid);

}  // namespace kv
