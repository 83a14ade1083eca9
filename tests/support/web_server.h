#pragma once
// The real binary with its browser listener on, for the tests of the browser
// path: a store with the six values and http 1, a display whose RFB and web
// ports are both free, and plain HTTP exchanges with it.
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace rfbtest {

// The six values, and "http" 1 unless http is false.
std::vector<RegistryValue> WebStore(int ufreq = 100, int security = 1,
                                    const std::string& password = std::string(), int encoding = 5,
                                    bool http = true);

inline int WebPort(const ServerProcess& server) { return 5800 + server.Display(); }

// True when this TCP port is free on the loopback and on the host's address.
bool LocalPortFree(int port);

// Moves the server to a display whose RFB and web ports are both free,
// writes `values` and starts it with `args`; waits until the web port
// answers too when the values hold "http" 1. False with a reason.
bool StartWebServer(ServerProcess* server, const std::vector<RegistryValue>& values,
                    const std::vector<std::string>& args, std::string* error);

// Sends `request` on a new connection to host:port and reads until the
// server closes (everything in *response); false when it does not close
// within timeoutMs.
bool HttpExchange(const std::string& host, int port, const std::string& request,
                  std::string* response, int timeoutMs = 10000);

// The status of a response ("HTTP/1.1 404 ..." gives 404); 0 when none.
int StatusOf(const std::string& response);

}  // namespace rfbtest
