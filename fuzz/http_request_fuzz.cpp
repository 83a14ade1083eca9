// The browser listener's request handling over bytes: the head parser, then
// for a whole head the target's resolution, its file type and the WebSocket
// decision, as the listener runs them. Besides the sanitizers' checks, it
// stops on a broken promise: a head larger than the limit, a head that
// parses differently once the bytes after it are cut off, or a file path
// that could leave the web root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/http_request.h"
#include "web/request_target.h"
#include "web/websocket.h"

namespace {

void Require(bool promise) {
  if (!promise) std::abort();
}

bool SameRequest(const qv::HttpRequest& a, const qv::HttpRequest& b) {
  if (a.method != b.method || a.target != b.target || a.minorVersion != b.minorVersion ||
      a.headers.size() != b.headers.size()) {
    return false;
  }
  for (size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
  }
  return true;
}

void CheckPath(const std::string& path) {
  Require(!path.empty() && path.front() != '/' && path.back() != '/');
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    Require(!segment.empty() && segment != "." && segment != "..");
    Require(segment.find_first_of(std::string("\\:\0", 3)) == std::string::npos);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::HttpRequest request;
  qv::HeadResult result = qv::ParseRequestHead(data, size, &request);
  if (result.status != qv::HeadStatus::kComplete) return 0;
  Require(result.size > 0 && result.size <= size && result.size <= qv::kMaxRequestHead);
  qv::HttpRequest again;
  Require(qv::ParseRequestHead(data, result.size, &again).status == qv::HeadStatus::kComplete);
  Require(SameRequest(request, again));

  qv::RequestTarget target = qv::ResolveTarget(request.target);
  if (target.kind == qv::TargetKind::kFile) {
    CheckPath(target.path);
    qv::ContentTypeFor(target.path);
  }
  qv::UpgradeDecision decision = qv::DecideUpgrade(request);
  if (decision.status == 101) {
    Require(decision.accept.size() == 28);
    Require(qv::UpgradeResponse(decision).compare(0, 13, "HTTP/1.1 101 ") == 0);
  }
  return 0;
}
