#pragma once
// The browser listener: HTTP on port 5800 + display, on the address the RFB
// listener uses. It serves the files of the web root (noVNC) and turns a
// WebSocket request into a viewer of the same connection code as a TCP one.
// The main window starts it when the `http` setting is 1.
#include <cstdint>
#include <string>

namespace qv {

// The listener's thread procedure; its parameter is not used. Exit code 1
// when it could not listen (the reason was reported), else 0.
uint32_t WebListenerThread(void* unused);

// The port it listens on; 0 before it listens or when it could not.
int32_t WebListeningPort();

// Told once, when the listener listens, of the address a browser opens, e.g.
// "http://192.0.2.7:5800/". Set once at start-up, before the listener starts.
using WebAddressListener = void (*)(const std::string& url);
void SetWebAddressListener(WebAddressListener listener);

}  // namespace qv
