#pragma once
#include <cstdint>
#include "platform/sockets.h"

namespace qv {

// The listening thread's procedure; started by the main window's creation.
uint32_t ListenerThread(void* unused);
// Binds the listener to this IPv4 address (network byte order) instead of the
// host name's first one (0.0.0.0: every interface). Before the listener starts.
void SetListenAddress(uint32_t addressNetworkOrder);
// Creates, binds (first IPv4 address of the host name, port 5900 + display)
// and listens; reports each failure in a message box and returns kInvalidSocket.
platform::Socket CreateListenSocket(int32_t displayNumber);
// base + display: the store checks no ranges, so any display number gives a
// port, cut to 16 bits as the conversion to the wire's port does.
uint16_t PortForDisplay(uint16_t base, int32_t displayNumber);
// The same steps for any port and backlog; *address (network order) is the
// address it was bound to.
platform::Socket OpenListeningSocket(uint16_t port, int backlog, uint32_t* address);

// Accepts on `listening` and hands every socket to `serve`, one at a time,
// until an accept fails for good, which is reported ("Could not accept a
// connection"). Passing failures (a peer that reset first, a signal,
// descriptors running out for a moment) are waited out.
void AcceptUntilFailure(platform::Socket listening, void (*serve)(platform::Socket accepted));

// The accept path of every viewer, whatever carried its stream here: counts
// the connection, builds it, runs its handshake and starts its threads; the
// socket is the connection's from now on. Handshakes run one at a time,
// whichever thread calls this: a caller waits while another's runs.
void ServeViewerSocket(platform::Socket accepted);

// The count of accepted connections whose end has not been processed yet.
int32_t LiveConnections();
// The TCP port the listener took, 0 before it listens or when it could not.
int32_t ListeningPort();
// Closes the connection accepted last, if it still exists. Any thread.
void CloseCurrentConnection();

// Told of every change of the live count: +1 after an accept, -1 after an end,
// with the count as it then is. Called on the listener and update threads.
using ConnectionCountListener = void (*)(int32_t live, int32_t change);
// Set once at start-up, before the listener starts; nullptr tells nobody.
void SetConnectionCountListener(ConnectionCountListener listener);

class ClientConnection;
// The one end of an accepted connection, on whichever thread finishes with it:
// the live count goes down, the listener is told, and the caller's reference is
// released. nullptr when the connection could not even be made.
void EndConnection(ClientConnection* connection);
// Called as a connection is destroyed: it stops being the current connection.
void ForgetConnection(ClientConnection* connection);

}  // namespace qv
