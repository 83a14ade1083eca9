// The RFB 3.3 opening as the server runs it: a real ClientConnection on a
// small virtual screen reads the viewer's side of the handshake from one end
// of a socket pair, exactly the code that ships.
//
// The first input byte chooses the connection's settings, the rest is what the
// viewer sends:
//   bits 0-1  security type: 0 and 3 -> 1 (none), 1 -> 2 (password), 2 -> 2
//             with the feeder answering the random challenge correctly, so
//             that ClientInit and ServerInit are reached behind a password too
//   bit 2     Hextile instead of Raw (only the encoder's type byte differs)
//   bits 3-7  length of the password, 0 to 31 bytes ("a"...), so empty, short
//             and over-long passwords all occur
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "auth/challenge.h"
#include "core/client_connection.h"
#include "platform/posix/host.h"

namespace {

constexpr int kScreenWidth = 20;
constexpr int kScreenHeight = 10;
constexpr size_t kVersionSize = 12;
// Server bytes before the challenge: its version and the security type.
constexpr size_t kBeforeChallenge = 12 + 4;
constexpr size_t kChallengeBytes = qv::kChallengeSize;
// Far below the pair's buffer, whatever the system's defaults.
constexpr size_t kFeedAtOnceLimit = 16384;

bool SendAllBytes(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAllBytes(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The viewer's side. With a correct answer requested, the first 12 input bytes
// go out as the version, the challenge is read and answered, and the rest of
// the input follows; otherwise the input goes out as it is. Either way the
// viewer then stops sending, so every read the server makes ends.
void Feed(int fd, const uint8_t* data, size_t size, bool answerChallenge,
          const std::string& password) {
  if (answerChallenge) {
    size_t head = size < kVersionSize ? size : kVersionSize;
    uint8_t opening[kBeforeChallenge + kChallengeBytes];
    if (SendAllBytes(fd, data, head) && head == kVersionSize &&
        ReceiveAllBytes(fd, opening, sizeof opening)) {
      uint8_t* challenge = opening + kBeforeChallenge;
      uint8_t unused[kChallengeBytes] = {};
      // Leaves the answer a viewer with the right password gives in challenge.
      qv::CheckChallengeResponse(unused, challenge, password.c_str());
      if (SendAllBytes(fd, challenge, kChallengeBytes)) {
        SendAllBytes(fd, data + head, size - head);
      }
    }
  } else {
    SendAllBytes(fd, data, size);
  }
  shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  if (!platform::posix::ConfigureVirtualScreen(kScreenWidth, kScreenHeight, "", &error)) {
    std::fprintf(stderr, "handshake_fuzz: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  const uint32_t mode = selector & 3u;
  const uint32_t security = (mode == 1 || mode == 2) ? 2 : 1;
  const bool answerChallenge = mode == 2;
  const uint8_t encoding = (selector & 4u) ? qv::kEncodingHextile : qv::kEncodingRaw;
  const std::string password(selector >> 3, 'a');

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  qv::ClientConnection* connection =
      new qv::ClientConnection("fuzz", qv::Encoder(encoding), security, password);

  // The challenge can only be answered while the server waits for the answer,
  // and a long input would not fit the pair's buffer: then a thread feeds the
  // viewer's side beside the handshake. Otherwise it all goes in at once.
  std::thread feeder;
  if (answerChallenge || size > kFeedAtOnceLimit) {
    feeder = std::thread(Feed, fds[1], data, size, answerChallenge, password);
  } else {
    Feed(fds[1], data, size, false, password);
  }
  connection->RunHandshake(fds[0]);
  connection->CloseConnection();
  if (feeder.joinable()) feeder.join();
  // The connection owns fds[0] and closes it as it is destroyed.
  connection->ReleaseUser();
  close(fds[1]);
  return 0;
}
