#pragma once
// The control channel of the POSIX host: how the running instance's window
// and settings dialog are driven from outside, as a person drives them on the
// device. This is the instance's end: the socket it answers on and the
// requests it runs, served by the window's event loop (ui.cpp); the command
// side is the program's (control_client.h).
//
// The channel is a Unix stream socket in a directory that only the owner can
// open (mode 0700), one socket per store directory; the instance answers a
// peer only when the peer runs under its own user id.
//
// A request is a few lines, sent whole before the sender shuts its writing
// side; each line is one operation, run in order on the window's thread:
//   status               icon 112|113|absent, then connections N and port N
//   post MESSAGE         posts MESSAGE (wParam 0, lParam 0) to the window;
//                        the answer comes once the loop has taken it
//   send MESSAGE         delivers MESSAGE to the window at once
//   text ID TEXT         sets the open dialog's control ID to TEXT (the rest
//                        of the line, Latin-1, may be empty or start with blanks)
//   select ID INDEX      sets a drop-down list's selection (-1: none)
//   press ID             the dialog's button ID (a WM_COMMAND)
//   read                 the dialog's controls in template order, one a line:
//                        "text ID TEXT", "masked ID set|empty", "list ID INDEX"
//   value NAME [N]       an optional stored value that the dialog does not
//                        show ("updates"): "value NAME N" without N; with N,
//                        it is set in the running settings and the store
// The reply is the operations' output lines ("box CAPTION: TEXT" for each
// message box shown meanwhile) and a last line "ok", or
// "error REASON" at the first operation that failed (the rest are not run).
// A masked edit's text never leaves the process.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/instance_lock.h"
#include "platform/ui.h"

namespace platform {
namespace posix {

// The control socket of the instance that runs on `storeDirectory`:
// $XDG_RUNTIME_DIR/quorvalex-UID/ (or /tmp/quorvalex-UID/) and a name made
// from the store's canonical path. Empty when no private directory can be had.
std::string ControlSocketPathFor(const std::string& storeDirectory);

// Connects to the instance of `storeDirectory`. -1 when none answers there
// (no socket, nobody listening, or a listener under another user id).
int ConnectToInstance(const std::string& storeDirectory);

// Runs one request against `window`, whose messages go to `windowProc`, and
// the settings dialog open at that time. On the window's thread only.
std::string ExecuteControlRequest(const std::string& request, Window window,
                                  WindowProc windowProc);

// What `status` reports beside the icon, supplied by the program that runs
// the server (the platform layer does not see the server's connections).
struct ServerStatus {
  int32_t liveConnections;
  int32_t port;  // the TCP port the listener serves
};
using ServerStatusSource = bool (*)(ServerStatus* status);
void SetServerStatusSource(ServerStatusSource source);

// The optional stored values, supplied by the program likewise: get is false
// for a name that is no such value; set stores one (false when the store
// could not take it, after showing why).
struct OptionalValueAccess {
  bool (*get)(const std::string& name, int32_t* value);
  bool (*set)(const std::string& name, int32_t value);
};
void SetOptionalValueAccess(OptionalValueAccess access);

// A message box shown on this thread ("CAPTION: TEXT\n"): while a request
// runs, its requester is shown the box too.
void RelayMessageBox(const std::string& line);

// The socket, for the window's event loop (window thread only).
//
// Takes the instance lock beside the store's control socket into *lock and
// opens the socket, after closing the connections held from an earlier loop.
// False, holding nothing, when another instance holds the lock or the socket
// cannot be opened.
bool OpenControlServer(const std::string& storeDirectory, InstanceLock* lock);
// Nobody answers on the socket any more: it and its connections are closed.
// The lock is left to its holder.
void CloseControlServer();
// Adds the socket and its connections to the loop's poll set; returns the
// milliseconds until the first connection runs out of time, -1 for none.
int AddControlServerPolls(std::vector<pollfd>* polled);
// After the wait: serves the connections that have something and takes new
// ones; `first` is where AddControlServerPolls began to add.
void ServeControlServer(const std::vector<pollfd>& polled, size_t first);

}  // namespace posix
}  // namespace platform
