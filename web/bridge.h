#pragma once
// The bridge between a browser's WebSocket and the server's connection code.
// The connection reads and writes a plain stream socket, as for a TCP viewer;
// the bridge's two threads carry the bytes between that stream and the
// browser's frames:
//   upstream:   browser frames -> unmasked payload bytes -> the stream
//               (pings answered, a close answered and the session ended)
//   downstream: the stream -> one binary frame per read -> the browser
// Either side's end ends the other: the browser's close (or a broken frame)
// ends the stream, so the connection sees its viewer leave; the connection's
// end (`close`, the watchdog, a failed check) sends the browser a close frame.
#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"

namespace qv {

// Starts the bridge's threads between `browser` (upgraded already) and
// `pumpEnd`, one end of a local stream pair whose other end the caller hands
// to the connection code. `early` holds bytes the browser sent right after
// its request head, the start of its first frames. The bridge owns both
// sockets in every case, and closes them once both of its threads are done.
// False when its threads could not start (the sockets are then closed).
bool StartBridge(platform::Socket browser, platform::Socket pumpEnd, const uint8_t* early,
                 size_t earlySize);

}  // namespace qv
