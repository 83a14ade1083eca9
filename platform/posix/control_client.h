#pragma once
#include <string>
#include <vector>

namespace platform {
namespace posix {

// Runs a control command (args[0] is status, close, shutdown or settings)
// against the running instance, or for `settings` on the store when none runs.
// Returns the process exit code: 0 done, 1 no instance answered, 2 bad arguments.
int RunControlCommand(const std::vector<std::string>& args);

}  // namespace posix
}  // namespace platform
