#pragma once
#include "platform/sockets.h"

namespace qv {

// Ends our side of a conversation so that the peer gets all we sent: the
// sending direction is shut, then what the peer still sends is read and
// dropped until it closes, for at most waitMs (and 64 KiB). Closing a socket
// with unread bytes would reset the connection, and a reset can destroy our
// last bytes before the peer has read them. The socket stays open.
void FinishSending(platform::Socket s, int waitMs);

}  // namespace qv
