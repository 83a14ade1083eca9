/*
 * Starts a server process with its web port enabled and talks HTTP to it over a TcpPeer.
 * StartWebServer looks for a display whose two ports are free, writes the registry values built by
 * WebStore, and starts the process. When those values enable http, it then waits for a listening
 * socket in the kernel's table. HttpExchange and StatusOf send one raw request and read the status
 * code from the reply.
 */
#include "tests/support/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/rfb_client.h"
#include "tests/support/tcp_peer.h"

namespace rfbtest {

namespace {

// A listening socket on the port, from the kernel's table: a probe
// connection would be a request of its own, with its own trace line.
bool Listening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the header line.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    size_t colon = local.find(':');
    // Local addresses are hex "address:port", e.g. port 16A8 is 5800; 0A is the kernel's code for
    // a listening socket.
    if (state == "0A" && colon != std::string::npos &&
        std::stoul(local.substr(colon + 1), nullptr, 16) == static_cast<unsigned long>(port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<RegistryValue> WebStore(int ufreq, int security, const std::string& password,
                                    int encoding, bool http) {
  std::vector<RegistryValue> values = {NumberValue("ufreq", ufreq), TextValue("sname", "Kestrel"),
                                       NumberValue("security", security),
                                       NumberValue("encoding", encoding),
                                       TextValue("password", password)};
  // The http entry appears only when asked for, and StartWebServer waits for the web port only
  // when it holds "1".
  if (http) values.push_back(NumberValue("http", 1));
  return values;
}

bool LocalPortFree(int port) {
  std::string host = ServerAddress();
  // A port counts as free only when it is free on loopback and, if a server address is set, on
  // that address too.
  return PortFree("127.0.0.1", port) && (host.empty() || PortFree(host, port));
}

bool StartWebServer(ServerProcess* server, const std::vector<RegistryValue>& values,
                    const std::vector<std::string>& args, std::string* error) {
  for (int tries = 0; tries < 200; ++tries) {
    if (LocalPortFree(5900 + server->Display()) && LocalPortFree(5800 + server->Display())) break;
    // Steps the display by 7 inside 1000..25999, e.g. 0 becomes 1007 and then 1014; after 200
    // tries the last display is used anyway.
    server->SetDisplay(1000 + (server->Display() + 7) % 25000);
  }
  if (!server->WriteRegistry(values) || !server->Start(args)) {
    *error = server->LastError();
    return false;
  }
  const RegistryValue* http = FindValue(values, "http");
  if (http == nullptr || DecodeUtf16Text(http->data) != "1") return true;
  const int64_t deadline = NowMs() + 10000;
  while (!Listening(WebPort(*server))) {
    if (NowMs() >= deadline) {
      *error = "the web port " + std::to_string(WebPort(*server)) + " does not answer";
      return false;
    }
    usleep(20000);
  }
  return true;
}

bool HttpExchange(const std::string& host, int port, const std::string& request,
                  std::string* response, int timeoutMs) {
  TcpPeer peer;
  response->clear();
  if (!peer.Connect(host, port, timeoutMs)) return false;
  // An empty request sends nothing and just reads what the server sends.
  if (!request.empty() && !peer.Send(TcpPeer::Bytes(request.begin(), request.end()), timeoutMs)) {
    return false;
  }
  TcpPeer::Bytes got;
  // Connect, send and read each get the full timeoutMs; the response holds whatever arrived even
  // when the server never closed.
  bool closed = peer.ReadUntilClosed(&got, timeoutMs);
  response->assign(got.begin(), got.end());
  return closed;
}

int StatusOf(const std::string& response) {
  // Needs at least "HTTP/1.1 " plus three digits; e.g. "HTTP/1.1 404 Not Found" gives 404,
  // anything else gives 0.
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12) return 0;
  return std::atoi(response.c_str() + 9);
}

}  // namespace rfbtest
