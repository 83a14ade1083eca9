#include "web/bridge.h"

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "core/socket_io.h"
#include "platform/threads.h"
#include "web/finish_sending.h"
#include "web/websocket.h"

namespace qv {

namespace {

// Each pump looks at the other side's state at least this often.
constexpr int kSliceMs = 250;
// After our close frame, how long the browser has to answer with its own.
constexpr int kCloseWaitMs = 2000;
// What one read from either side takes at most. The downstream buffer holds
// a frame header in front of it, so a frame goes out with one send.
constexpr size_t kUpstreamBuffer = 16384;
constexpr size_t kDownstreamBuffer = 65536;
// A read from the connection smaller than this waits kCoalesceMs for more.
constexpr int kCoalesceBelow = 4096;
constexpr uint32_t kCoalesceMs = 1;

using Clock = std::chrono::steady_clock;

struct Bridge {
  platform::Socket browser = platform::kInvalidSocket;
  platform::Socket pump = platform::kInvalidSocket;
  std::vector<uint8_t> early;  // upstream thread only
  // Frames to the browser go out whole, one at a time: both threads send.
  platform::Lock sendLock;
  bool closeSent = false;  // guarded by sendLock
  // Set by the upstream thread when it stops: the downstream thread stops too.
  std::atomic<bool> upstreamDone{false};
  // Set by the downstream thread when the connection's stream has ended: the
  // upstream thread then only waits for the browser's close, until closeWaitEnd.
  std::atomic<bool> streamEnded{false};
  std::atomic<int64_t> closeWaitEndMs{0};
  std::atomic<int> users{1};

  ~Bridge() {
    platform::CloseSocket(browser);
    platform::CloseSocket(pump);
  }
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void Release(Bridge* bridge) {
  if (bridge->users.fetch_sub(1) == 1) delete bridge;
}

// A frame to the browser; refused once our close has gone out, after which
// nothing else may follow.
bool SendFrame(Bridge* bridge, const uint8_t* frame, size_t size) {
  platform::LockGuard guard(bridge->sendLock);
  if (bridge->closeSent) return false;
  return SendAll(bridge->browser, frame, size);
}

// Our close frame, once; then nothing more is sent, and the browser reads
// the close and the end of the stream.
void SendClose(Bridge* bridge, uint16_t code) {
  platform::LockGuard guard(bridge->sendLock);
  if (bridge->closeSent) return;
  bridge->closeSent = true;
  std::string frame = CloseFrame(code);
  SendAll(bridge->browser, frame.data(), frame.size());
  platform::ShutdownSend(bridge->browser);
}

void SendPong(Bridge* bridge, const FrameReader& reader) {
  uint8_t frame[kMaxServerFrameHeader + kMaxControlPayload];
  size_t header = EncodeFrameHeader(kOpPong, reader.ControlSize(), frame);
  for (size_t i = 0; i < reader.ControlSize(); ++i) frame[header + i] = reader.ControlPayload()[i];
  SendFrame(bridge, frame, header + reader.ControlSize());
}

// Acts on the browser's bytes; false once the session is over for it.
bool TakeBrowserBytes(Bridge* bridge, FrameReader* reader, uint8_t* bytes, size_t size) {
  while (size > 0) {
    FrameReader::Step step = reader->Next(bytes, size);
    bytes += step.consumed;
    size -= step.consumed;
    switch (step.event) {
      case FrameReader::Event::kNone:
      case FrameReader::Event::kPong:
        break;
      case FrameReader::Event::kData:
        // Once the connection has gone, what the browser still sends is dropped.
        if (!bridge->streamEnded.load() && !SendAll(bridge->pump, step.data, step.dataSize)) {
          return false;
        }
        break;
      case FrameReader::Event::kPing:
        SendPong(bridge, *reader);
        break;
      case FrameReader::Event::kClose:
      case FrameReader::Event::kFail:
        SendClose(bridge, reader->CloseCode());
        return false;
    }
  }
  return true;
}

uint32_t UpstreamThread(void* parameter) {
  Bridge* bridge = static_cast<Bridge*>(parameter);
  FrameReader reader;
  std::vector<uint8_t> buffer(kUpstreamBuffer);
  bool going = TakeBrowserBytes(bridge, &reader, bridge->early.data(), bridge->early.size());
  while (going) {
    if (bridge->streamEnded.load() && NowMs() >= bridge->closeWaitEndMs.load()) break;
    int ready = platform::WaitReadable(bridge->browser, kSliceMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    int n = platform::Receive(bridge->browser, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    going = TakeBrowserBytes(bridge, &reader, buffer.data(), static_cast<size_t>(n));
  }
  // The connection sees its viewer leave; the downstream thread sees its
  // stream end and stops.
  bridge->upstreamDone.store(true);
  platform::ShutdownBoth(bridge->pump);
  // A close we sent must reach the browser before the connection goes: the
  // browser's last bytes are read, for a moment, so that closing with them
  // unread does not reset the connection under our close frame.
  FinishSending(bridge->browser, kCloseWaitMs);
  platform::ShutdownBoth(bridge->browser);
  Release(bridge);
  return 0;
}

uint32_t DownstreamThread(void* parameter) {
  Bridge* bridge = static_cast<Bridge*>(parameter);
  std::vector<uint8_t> buffer(kMaxServerFrameHeader + kDownstreamBuffer);
  uint8_t* payload = buffer.data() + kMaxServerFrameHeader;
  while (!bridge->upstreamDone.load()) {
    int ready = platform::WaitReadable(bridge->pump, kSliceMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    int n = platform::Receive(bridge->pump, payload, static_cast<int>(kDownstreamBuffer));
    if (n <= 0) break;
    // The connection writes an update in pieces of 50 bytes. Framed one by
    // one, each piece would cost a frame header and three system calls more
    // than on TCP; a small read instead waits a moment for the pieces that
    // follow, and they go out together as one frame.
    if (n < kCoalesceBelow) {
      platform::SleepMs(kCoalesceMs);
      while (static_cast<size_t>(n) < kDownstreamBuffer &&
             platform::WaitReadable(bridge->pump, 0) == 1) {
        int more = platform::Receive(bridge->pump, payload + n,
                                     static_cast<int>(kDownstreamBuffer - static_cast<size_t>(n)));
        if (more <= 0) break;
        n += more;
      }
    }
    uint8_t header[kMaxServerFrameHeader];
    size_t headerSize = EncodeFrameHeader(kOpBinary, static_cast<uint64_t>(n), header);
    uint8_t* frame = payload - headerSize;
    for (size_t i = 0; i < headerSize; ++i) frame[i] = header[i];
    if (!SendFrame(bridge, frame, headerSize + static_cast<size_t>(n))) break;
  }
  // The connection has ended (or the browser has gone): tell the browser, and
  // give it a moment to answer.
  bridge->closeWaitEndMs.store(NowMs() + kCloseWaitMs);
  bridge->streamEnded.store(true);
  SendClose(bridge, kCloseNormal);
  Release(bridge);
  return 0;
}

}  // namespace

bool StartBridge(platform::Socket browser, platform::Socket pumpEnd, const uint8_t* early,
                 size_t earlySize) {
  Bridge* bridge = new (std::nothrow) Bridge;
  if (bridge == nullptr) {
    platform::CloseSocket(browser);
    platform::CloseSocket(pumpEnd);
    return false;
  }
  bridge->browser = browser;
  bridge->pump = pumpEnd;
  bridge->early.assign(early, early + earlySize);
  bool started = true;
  bridge->users.fetch_add(1);
  if (!platform::StartDetachedThread(DownstreamThread, bridge)) {
    Release(bridge);
    started = false;
  }
  if (started) {
    bridge->users.fetch_add(1);
    if (!platform::StartDetachedThread(UpstreamThread, bridge)) {
      Release(bridge);
      started = false;
    }
  }
  if (!started) {
    // The downstream thread, if it runs, stops at its next look.
    bridge->upstreamDone.store(true);
    platform::ShutdownBoth(pumpEnd);
  }
  Release(bridge);
  return started;
}

}  // namespace qv
