// The RFB 3.3 opening: versions, security (with the password challenge),
// ClientInit and ServerInit. Runs on the listener thread, one connection at a
// time, before any thread of the connection exists.
#include <cstring>
#include <vector>

#include "auth/challenge.h"
#include "core/client_connection.h"
#include "core/durations.h"
#include "core/security_types.h"
#include "core/socket_io.h"
#include "core/trace_lines.h"
#include "core/wire.h"

namespace qv {

namespace {
constexpr size_t kServerInitFixedSize = 24;
constexpr int kRefusalWaitMs = 2000;

bool SendU32(platform::Socket s, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  return SendAll(s, bytes, sizeof bytes);
}
}  // namespace

bool ClientConnection::RunHandshake(platform::Socket s) {
  // The listener may have stored the socket already, before the connection
  // became visible to other threads; writing it again would race with them.
  if (socket != s) socket = s;
  handshakeDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(HandshakeDeadlineMs());
  handshakeOutcome = HandshakeOutcome::kBroken;
  if (ExchangeVersion() && NegotiateSecurity() && ReadClientInit() && SendServerInit()) {
    handshakeOutcome = HandshakeOutcome::kServed;
    return true;
  }
  if (handshakeOutcome == HandshakeOutcome::kBroken &&
      std::chrono::steady_clock::now() >= handshakeDeadline) {
    handshakeOutcome = HandshakeOutcome::kTimedOut;
  }
  return false;
}

void RefuseConnection(platform::Socket s, const char* reason) {
  uint8_t version[kVersionTextSize];
  if (!SendAll(s, kServerVersionText, kVersionTextSize)) return;
  // The viewer's version is read so that nothing of it is left unread when the
  // socket closes: an unread byte would turn the close into a reset, and the
  // viewer could lose the reason. A viewer that does not send it is not waited for long.
  ReadExactBefore(s, version, sizeof version,
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalWaitMs));
  size_t length = std::strlen(reason);
  std::vector<uint8_t> message(8 + length);
  PutU32(&message[0], kSecurityInvalid);
  PutU32(&message[4], static_cast<uint32_t>(length));
  std::memcpy(&message[8], reason, length);
  SendAll(s, message.data(), message.size());
}

bool ClientConnection::ExchangeVersion() {
  if (!SendAll(socket, versionText, kVersionTextSize)) return false;
  if (!ReadExactBefore(socket, recvBuffer, kVersionTextSize, handshakeDeadline)) return false;
  // The viewer's own text, as it sent it, then a newline: its text usually ends
  // in one already. Any version is served as 3.3.
  char line[kVersionTextSize + 1];
  std::memcpy(line, recvBuffer, kVersionTextSize);
  line[kVersionTextSize] = '\n';
  TraceBytes(line, sizeof line);
  return true;
}

bool ClientConnection::NegotiateSecurity() {
  if (!SendU32(socket, securityType)) return false;
  if (securityType != kSecurityPassword) return true;

  // The challenge must be unpredictable to the viewer, so it comes from the
  // system's cryptographic source rather than a generator seeded from the time.
  uint8_t challenge[kChallengeSize];
  if (!platform::SecureRandomBytes(challenge, sizeof challenge)) return false;
  if (!SendAll(socket, challenge, sizeof challenge)) return false;

  // No answer in time is not a wrong answer: nothing was checked, so no
  // result is sent and the viewer sees the connection close.
  uint8_t response[kChallengeSize];
  bool answered = ReadExactBefore(socket, response, sizeof response, handshakeDeadline);
  bool passed = answered && CheckChallengeResponse(response, challenge, password.c_str());
  std::memset(challenge, 0, sizeof challenge);
  if (!answered) return false;
  handshakeOutcome = passed ? HandshakeOutcome::kRightPassword : HandshakeOutcome::kWrongPassword;
  if (!SendU32(socket, passed ? kSecurityResultOk : kSecurityResultFailed)) return false;
  return passed;
}

bool ClientConnection::ReadClientInit() {
  // The shared flag changes nothing: viewers never exclude one another.
  return ReadExactBefore(socket, recvBuffer, 1, handshakeDeadline);
}

bool ClientConnection::SendServerInit() {
  size_t nameLength = desktopName.size();
  std::vector<uint8_t> message(kServerInitFixedSize + nameLength);
  PutU16(&message[0], static_cast<uint16_t>(width));
  PutU16(&message[2], static_cast<uint16_t>(height));
  WritePixelFormat(pixelFormat, &message[4]);
  PutU32(&message[20], static_cast<uint32_t>(nameLength));
  if (nameLength > 0) std::memcpy(&message[kServerInitFixedSize], desktopName.data(), nameLength);
  return SendAll(socket, message.data(), message.size());
}

}  // namespace qv
