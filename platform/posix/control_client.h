#pragma once
// The command side of the control channel, part of the POSIX program:
// `quorvalex status | close | shutdown | settings ...` turned into requests
// for the running instance, and `settings` run on the store itself, with the
// same dialog code, when no instance runs. The channel, its requests and the
// instance's end are described in platform/posix/control_server.h.
#include <string>
#include <vector>

#include "platform/posix/control_server.h"

namespace platform {
namespace posix {

// Runs a control command (args[0] is status, close, shutdown or settings)
// against the running instance, or for `settings` on the store when none runs.
// Returns the process exit code: 0 done, 1 no instance answered, 2 bad arguments.
int RunControlCommand(const std::vector<std::string>& args);

// Sends a request on a descriptor from ConnectToInstance and reads the reply
// until the instance closes the connection, for at most timeoutMs. Closes the
// descriptor. False when the exchange broke off or took too long.
bool ExchangeControlRequest(int fd, const std::string& request, int timeoutMs, std::string* reply);

}  // namespace posix
}  // namespace platform
