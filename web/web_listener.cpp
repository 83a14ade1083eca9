// The browser listener. Its thread only accepts; each request is read and
// answered on a thread of its own, so a slow or silent browser holds nothing
// but that thread, and only until the request's time runs out. A WebSocket
// request ends in the bridge and the accept path of every viewer.
#include "web/web_listener.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "core/durations.h"
#include "core/listener.h"
#include "core/settings.h"
#include "core/socket_io.h"
#include "core/trace_lines.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "web/bridge.h"
#include "web/finish_sending.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web/request_target.h"
#include "web/websocket.h"

namespace qv {

namespace {

constexpr uint16_t kWebBasePort = 5800;
// Browsers open several connections at once to fetch a page's files, and a
// short queue turns the ones that do not fit into a wait of a second or more
// for the system to try again.
constexpr int kWebBacklog = 128;
// Requests being read or answered at one time; more are turned away at once.
constexpr int kMaxRequestsAtOnce = 32;
// Browser sessions that wait for, or are in, their RFB handshake. Handshakes
// run one at a time, so more than a few waiting would only queue up.
constexpr int kMaxSessionsOpening = 4;
// How long the end of an answer waits for the browser to close its side.
constexpr int kFinishWaitMs = 1000;
constexpr size_t kFileChunk = 16384;
// How much of a refused request's target the trace line shows.
constexpr size_t kTracedTargetLength = 200;

std::atomic<int32_t> webPort{0};
// Set once at start-up; read by the listener thread.
std::atomic<WebAddressListener> addressListener{nullptr};
// Changed by the listener thread and every request thread.
std::atomic<int> requestsAtOnce{0};
std::atomic<int> sessionsOpening{0};

// A target as the trace shows it: printable ASCII, everything else escaped,
// cut short.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    uint8_t u = static_cast<uint8_t>(c);
    if (out.size() >= kTracedTargetLength) {
      out += "...";
      break;
    }
    if (u > 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", u);
      out += escaped;
    }
  }
  return out;
}

std::string Describe(const HttpRequest& request) {
  return Printable(request.method) + " " + Printable(request.target);
}

void Answer(platform::Socket s, const std::string& response) {
  SendAll(s, response.data(), response.size());
  FinishSending(s, kFinishWaitMs);
  platform::CloseSocket(s);
}

// A refused request: one trace line, the status, and the end of the connection.
void Refuse(platform::Socket s, int status, const std::string& what,
            const std::vector<std::string>& extraHeaders = {}) {
  TraceFormat("HTTP %d %s\n", status, what.c_str());
  Answer(s, PlainResponse(status, extraHeaders));
}

void ServeFile(platform::Socket s, const HttpRequest& request, const std::string& path) {
  uint64_t size = 0;
  platform::WebFile file = platform::OpenWebFile(path, &size);
  if (file == nullptr) {
    Refuse(s, 404, Describe(request));
    return;
  }
  std::string head = ResponseHead(200, {std::string("Content-Type: ") + ContentTypeFor(path),
                                        "Content-Length: " + std::to_string(size),
                                        "Cache-Control: no-cache", "Connection: close"});
  bool ok = SendAll(s, head.data(), head.size());
  std::vector<uint8_t> chunk(kFileChunk);
  uint64_t left = size;
  while (ok && left > 0) {
    int n = platform::ReadWebFile(file, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    // A file that grew while it was sent is cut at the announced length.
    size_t piece = static_cast<uint64_t>(n) < left ? static_cast<size_t>(n) : static_cast<size_t>(left);
    ok = SendAll(s, chunk.data(), piece);
    left -= piece;
  }
  platform::CloseWebFile(file);
  // A file that shrank leaves the browser short of the announced length: it
  // sees the connection end early and knows the file is incomplete.
  if (ok) FinishSending(s, kFinishWaitMs);
  platform::CloseSocket(s);
}

// The WebSocket opening, then the session: the bridge carries the frames and
// the viewer goes down the same accept path as a TCP one. This thread waits
// there for its turn at the handshake, never the listener.
void OpenSession(platform::Socket s, const HttpRequest& request, const uint8_t* early,
                 size_t earlySize) {
  UpgradeDecision decision = DecideUpgrade(request);
  if (decision.status != 101) {
    std::vector<std::string> extra;
    if (decision.status == 426) extra = {"Sec-WebSocket-Version: 13"};
    Refuse(s, decision.status, Describe(request), extra);
    return;
  }
  if (sessionsOpening.fetch_add(1) >= kMaxSessionsOpening) {
    sessionsOpening.fetch_sub(1);
    Refuse(s, 503, Describe(request) + " (too many sessions opening)");
    return;
  }
  platform::Socket pumpEnd = platform::kInvalidSocket;
  platform::Socket viewerEnd = platform::kInvalidSocket;
  if (!platform::MakeStreamPair(&pumpEnd, &viewerEnd)) {
    sessionsOpening.fetch_sub(1);
    Refuse(s, 503, Describe(request) + " (no stream pair)");
    return;
  }
  std::string response = UpgradeResponse(decision);
  if (!SendAll(s, response.data(), response.size())) {
    sessionsOpening.fetch_sub(1);
    platform::CloseSocket(s);
    platform::CloseSocket(pumpEnd);
    platform::CloseSocket(viewerEnd);
    return;
  }
  if (StartBridge(s, pumpEnd, early, earlySize)) {
    ServeViewerSocket(viewerEnd);
  } else {
    platform::CloseSocket(viewerEnd);
  }
  sessionsOpening.fetch_sub(1);
}

void Dispatch(platform::Socket s, const HttpRequest& request, const uint8_t* early,
              size_t earlySize) {
  if (request.method != "GET") {
    Refuse(s, 405, Describe(request), {"Allow: GET"});
    return;
  }
  RequestTarget target = ResolveTarget(request.target);
  if (HeaderHasToken(request, "upgrade", "websocket")) {
    if (target.rawPath != kWebSocketPath) {
      Refuse(s, 404, Describe(request));
      return;
    }
    OpenSession(s, request, early, earlySize);
    return;
  }
  if (target.rawPath == kWebSocketPath) {
    Refuse(s, 426, Describe(request),
           {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13"});
    return;
  }
  switch (target.kind) {
    case TargetKind::kStartPage:
      Answer(s, ResponseHead(302, {std::string("Location: ") + kStartPageLocation,
                                   "Content-Length: 0", "Connection: close"}));
      return;
    case TargetKind::kFile:
      ServeFile(s, request, target.path);
      return;
    case TargetKind::kRefused:
      Refuse(s, 404, Describe(request));
      return;
  }
}

// Reads one request head, within the request deadline, and answers it.
uint32_t RequestThread(void* parameter) {
  platform::Socket* holder = static_cast<platform::Socket*>(parameter);
  platform::Socket s = *holder;
  delete holder;

  std::vector<uint8_t> head(kMaxRequestHead);
  size_t have = 0;
  HttpRequest request;
  HeadResult result;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(HttpRequestDeadlineMs());
  for (;;) {
    result = ParseRequestHead(head.data(), have, &request);
    if (result.status != HeadStatus::kIncomplete) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = left.count() > 0 ? platform::WaitReadable(s, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      Refuse(s, 408, "(request head incomplete after " + std::to_string(have) + " bytes)");
      requestsAtOnce.fetch_sub(1);
      return 0;
    }
    int n = ready == 1 ? platform::Receive(s, head.data() + have, static_cast<int>(head.size() - have)) : -1;
    if (n <= 0) {
      // The browser went away before it finished asking: nobody to answer.
      platform::CloseSocket(s);
      requestsAtOnce.fetch_sub(1);
      return 0;
    }
    have += static_cast<size_t>(n);
  }
  switch (result.status) {
    case HeadStatus::kComplete:
      Dispatch(s, request, head.data() + result.size, have - result.size);
      break;
    case HeadStatus::kTooLarge:
      Refuse(s, 431, "(request head over " + std::to_string(kMaxRequestHead) + " bytes)");
      break;
    case HeadStatus::kBadVersion:
      Refuse(s, 505, "(not HTTP/1.x)");
      break;
    default:
      Refuse(s, 400, "(malformed request head)");
      break;
  }
  requestsAtOnce.fetch_sub(1);
  return 0;
}

void TakeRequest(platform::Socket accepted) {
  if (requestsAtOnce.fetch_add(1) >= kMaxRequestsAtOnce) {
    requestsAtOnce.fetch_sub(1);
    // Turned away on the listener's own thread: one attempt to say so, never
    // a wait.
    TraceText("HTTP 503 (too many requests at once)\n");
    std::string response = PlainResponse(503);
    platform::SetNonBlocking(accepted, true);
    platform::Send(accepted, response.data(), static_cast<int>(response.size()));
    platform::CloseSocket(accepted);
    return;
  }
  platform::Socket* holder = new (std::nothrow) platform::Socket(accepted);
  if (holder == nullptr || !platform::StartDetachedThread(RequestThread, holder)) {
    delete holder;
    platform::CloseSocket(accepted);
    requestsAtOnce.fetch_sub(1);
  }
}

std::string DottedAddress(uint32_t addressNetworkOrder) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addressNetworkOrder);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

int32_t WebListeningPort() { return webPort.load(); }

void SetWebAddressListener(WebAddressListener listener) { addressListener.store(listener); }

uint32_t WebListenerThread(void*) {
  if (!platform::SocketsStartup()) return 1;
  uint16_t port = PortForDisplay(kWebBasePort, CurrentSettings().port);
  uint32_t address = 0;
  platform::Socket listening = OpenListeningSocket(port, kWebBacklog, &address);
  if (listening == platform::kInvalidSocket) {
    TraceFormat("HTTP no browser listener on port %u\n", static_cast<unsigned>(port));
    platform::SocketsCleanup();
    return 1;
  }
  webPort.store(port);
  std::string url = "http://" + DottedAddress(address) + ":" + std::to_string(port) + "/";
  TraceFormat("HTTP browsers open %s\n", url.c_str());
  WebAddressListener listener = addressListener.load();
  if (listener != nullptr) listener(url);
  AcceptUntilFailure(listening, TakeRequest);
  webPort.store(0);
  platform::CloseSocket(listening);
  platform::SocketsCleanup();
  return 0;
}

}  // namespace qv
