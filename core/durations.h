#pragma once
// The server's longer waits, kept apart so that the tests can build a binary
// with short ones (a build of its own, never a setting or a flag): a test of
// what happens when they run out then takes seconds instead of minutes.

#include <cstdint>

namespace qv {

// How long a viewer's whole handshake may take: long enough for a person to
// type a password at the prompt, short enough that a silent or trickling peer
// does not hold the listener (and so every other viewer) for long.
int HandshakeDeadlineMs();

// How long an address that keeps failing the password check is refused at
// first (10 s), and the longest that doubling makes it (1 hour).
uint64_t FirstBlockMs();
uint64_t LongestBlockMs();
// How long a browser may take to send the whole head of one HTTP request: a
// peer that trickles it, or opens a connection and says nothing, lets go of
// its place in the browser listener when this runs out.
int HttpRequestDeadlineMs();

}  // namespace qv
