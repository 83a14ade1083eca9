/*
 * Builds responses as strings. ResponseHead writes the status line, each given header line and the
 * closing blank line, all ending in CR LF. PlainResponse wraps that head around a one-line text
 * body.
 */
#include "web/http_response.h"

namespace qv {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string ResponseHead(int status, const std::vector<std::string>& headerLines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const std::string& line : headerLines) head += line + "\r\n";
  return head + "\r\n";
}

std::string PlainResponse(int status, const std::vector<std::string>& extraHeaderLines) {
  // The body names the status: 404 gives "404 Not Found\n", which is 14 bytes, and Content-Length
  // carries that exact count.
  std::string body = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
  std::vector<std::string> lines = extraHeaderLines;
  lines.push_back("Content-Type: text/plain; charset=utf-8");
  lines.push_back("Content-Length: " + std::to_string(body.size()));
  lines.push_back("Connection: close");
  return ResponseHead(status, lines) + body;
}

}  // namespace qv
