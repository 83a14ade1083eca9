#pragma once
// The server's object for one viewer. The listener builds it and runs its
// handshake; then its reader, watchdog and update threads share it. It lives
// until the last of them lets go of it (see AddUser / ReleaseUser).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/snap.h"
#include "core/pixel_format.h"
#include "encoding/encoder.h"
#include "input/keys.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace qv {

constexpr int kRecvBufferSize = 1024;

// How a handshake ended, for the listener's count of failed password checks.
// A right password counts as such even when the viewer goes before ServerInit.
enum class HandshakeOutcome { kServed, kRightPassword, kWrongPassword, kTimedOut, kBroken };
constexpr int kVersionTextSize = 12;
constexpr char kServerVersionText[kVersionTextSize + 1] = "RFB 003.003\n";

class ChangedUpdates;
struct PendingRequest;

// Where a message's counted tail goes when it is wanted: whole elements, a
// bufferful at a time, in the order they arrive.
struct TailSink {
  void (*take)(void* context, const uint8_t* elements, size_t count);
  void* context;
};

enum class ChangedUpdateResult { kSent, kNothingChanged, kFailed };

class ClientConnection {
 public:
  // Makes the connection's Snap, its two bitmaps and its KeyTranslator; keeps
  // copies of the two texts and takes the encoder over. The caller holds the
  // one reference that exists at first.
  ClientConnection(const std::string& desktopName, const Encoder& encoder, uint32_t securityType,
                   const std::string& password);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Reference count of the threads (and the listener) that use the connection.
  // The last ReleaseUser destroys it and clears the listener's record of it.
  void AddUser();
  void ReleaseUser();

  // Stops the connection: Snap destroyed (never during a capture), active 0,
  // socket shut down. Runs its steps once, whichever threads call it.
  void CloseConnection();

  // Handshake, on the listener thread. True when all four steps succeeded.
  bool RunHandshake(platform::Socket s);
  bool ExchangeVersion();
  bool NegotiateSecurity();
  bool ReadClientInit();
  bool SendServerInit();

  // Start the reader or watchdog thread, each holding a reference; on failure
  // the connection is closed.
  void StartReaderThread();
  void StartWatchdogThread();

  // Client messages, on the reader thread.
  bool ReadClientMessage();
  bool ReadSetPixelFormat();
  bool ReadFixColourMapEntries();
  bool ReadSetEncodings();
  bool ReadFramebufferUpdateRequest();
  bool ReadKeyEvent();
  bool HandlePointerEvent();
  bool ReadClientCutText();
  void CommitPixelFormat();
  // Reads the fixed part of a message of this type into recvBuffer and its
  // counted tail, if any: handed to `sink` when one is given, else consumed
  // and forgotten.
  bool ReadMessageBody(uint8_t type, const TailSink* sink = nullptr);

  // One full-screen update, on the update thread. Returns the payload bytes
  // sent, 0 when nothing was sent or the connection was closed.
  int32_t SendFramebufferUpdate(uint32_t frameWidth, uint32_t frameHeight);

  // The changed-region scheme instead of the device's: called at accept,
  // before any thread starts.
  void UseChangedUpdates();
  // One update of that scheme for a taken request, on its update thread: a
  // capture, what changed where the viewer asked, sent whole. kFailed when the
  // connection must end.
  ChangedUpdateResult SendChangedUpdate(const PendingRequest& request);

  // What the watchdog samples: completed updates in the device's scheme, the
  // update thread's passes in the other (where a still screen sends nothing).
  uint32_t ProgressCount() const;

  // Waits up to `milliseconds`, less once the connection is closed. Any thread.
  void WaitWhileActive(uint32_t milliseconds) const;

  // Shared between threads: atomics, or guarded as noted.
  std::atomic<uint8_t> active{1};
  std::atomic<uint32_t> updateCount{0};
  std::atomic<uint8_t> formatReceived{0};

  KeyTranslator keyTranslator;  // reader thread only
  std::string desktopName;      // read only after construction
  std::string password;         // read only after construction; wiped at destruction
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t versionText[kVersionTextSize];
  uint32_t securityType;
  uint8_t buttonMask = 0;  // reader thread only

  PixelFormat pixelFormat;    // guarded by formatLock
  PixelFormat pendingFormat;  // reader thread only
  platform::Lock formatLock;

  platform::Socket socket = platform::kInvalidSocket;  // set before any thread starts
  DibBuffer frameDib;
  DibBuffer captureDib;
  std::unique_ptr<Snap> snap;  // guarded by snapLock: a capture and its destruction exclude each other
  platform::Lock snapLock;
  Encoder encoder;
  uint8_t recvBuffer[kRecvBufferSize];  // handshake, then reader thread only
  // Set at accept for the changed-region scheme, before any thread starts;
  // null in the device's scheme. It guards what its threads share.
  std::unique_ptr<ChangedUpdates> changedUpdates;
  std::chrono::steady_clock::time_point handshakeDeadline;  // listener thread only
  HandshakeOutcome handshakeOutcome = HandshakeOutcome::kBroken;  // listener thread only

 private:
  ~ClientConnection();
  // The Snap goes under its lock, so never in the middle of a capture.
  void ReleaseSnap();

  std::atomic<int> users_{1};
  std::atomic<bool> closed_{false};
  // Set for good by CloseConnection: sleeping threads wake at once.
  mutable platform::Signal closedSignal_{true};
};

// Refuses a viewer before any check: the version exchange (the viewer's
// version waited for briefly), then security type 0 and `reason`, the way RFB
// 3.3 tells a viewer why it is turned away. The caller closes the socket.
void RefuseConnection(platform::Socket s, const char* reason);

// Sleeps up to `milliseconds`, returning early once the connection is closed.
void SleepWhileActive(const ClientConnection& connection, uint32_t milliseconds);

// Thread procedures; the parameter is the connection, whose reference they own.
uint32_t ReaderThread(void* connection);
uint32_t WatchdogThread(void* connection);
uint32_t UpdateThread(void* connection);
uint32_t ChangedUpdateThread(void* connection);

}  // namespace qv
