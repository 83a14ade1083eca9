#pragma once

namespace qv {

// The program's start-up: settings, the single-instance check, the hidden
// window (which starts the listener), the notification icon, and the message
// loop. Returns the exit code.
int RunProgram();

}  // namespace qv
