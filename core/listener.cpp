// The listener: one listening socket for the life of the process; every viewer
// is accepted, handshaken and handed to its own threads here, one at a time.
#include "core/listener.h"

#include <atomic>
#include <chrono>
#include <new>
#include <string>

#include "core/blocklist.h"
#include "core/client_connection.h"
#include "core/durations.h"
#include "core/trace_lines.h"
#include "core/settings.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui.h"

namespace qv {

namespace {

constexpr int kHostNameSize = 1024;
constexpr uint16_t kBasePort = 5900;
constexpr char kTooManyFailures[] = "Too many authentication failures";
// When the process has run out of descriptors, give the viewers that hold them
// a moment to leave before trying again.
constexpr uint32_t kOutOfDescriptorsPauseMs = 100;

// Changed by the listener and by every update thread.
std::atomic<int32_t> liveConnections{0};
// Set once at start-up, before the listener starts; read by every thread that
// changes the count.
std::atomic<ConnectionCountListener> countListener{nullptr};
// Set by the listener once it listens; read by whoever reports the status.
std::atomic<int32_t> listeningPort{0};
// Written by the listener, read by the window thread (message 1023), cleared
// as the connection it names is destroyed; all under currentLock.
platform::Lock currentLock;
ClientConnection* currentConnection = nullptr;
// Held through each viewer's accept path: the TCP listener and the browser
// sessions take turns, so handshakes never overlap, as with one listener.
platform::Lock handshakeLock;

void Report(const char* text) {
  platform::ShowMessageBox(platform::NarrowToWide(text), u"Quorvalex");
}

// Set before the listener starts, by a program that was told where to listen;
// otherwise the listener takes the host name's first address.
std::atomic<bool> listenAddressGiven{false};
std::atomic<uint32_t> listenAddress{0};

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Handshakes, and so their outcomes, happen on the listener thread alone.
Blocklist& FailedChecks() {
  static Blocklist blocklist(FirstBlockMs(), LongestBlockMs());
  return blocklist;
}

// A wrong answer, or none before the handshake's time ran out (a peer that
// holds the listener that long keeps every other viewer waiting), counts
// against the address; a served handshake clears it.
void CountHandshake(uint32_t address, HandshakeOutcome outcome) {
  if (outcome == HandshakeOutcome::kServed || outcome == HandshakeOutcome::kRightPassword) {
    FailedChecks().RecordSuccess(address);
    return;
  }
  if (outcome != HandshakeOutcome::kWrongPassword && outcome != HandshakeOutcome::kTimedOut) {
    return;
  }
  uint64_t blockMs = FailedChecks().RecordFailure(address, NowMs());
  if (blockMs > 0) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&address);
    TraceFormat("Blocked %u.%u.%u.%u for %u s after failed authentications\n", a[0], a[1], a[2],
                a[3], static_cast<unsigned>((blockMs + 999) / 1000));
  }
}

void TellCount(int32_t live, int32_t change) {
  ConnectionCountListener listener = countListener.load();
  if (listener != nullptr) listener(live, change);
}

// Accept fails now and then in normal operation: a peer resets before it is
// taken, a signal interrupts, descriptors run out for a moment. None of these
// is a reason to stop serving everyone else.
bool IsTransient(platform::NetError error) {
  return error == platform::NetError::Interrupted ||
         error == platform::NetError::ConnectionAborted ||
         error == platform::NetError::OutOfDescriptors;
}

}  // namespace

void ServeViewerSocket(platform::Socket accepted) {
  platform::LockGuard turn(handshakeLock);
  // Browser sessions arrive over a local stream pair, which has no IPv4 peer:
  // only direct TCP viewers are counted by address.
  uint32_t peer = 0;
  bool knownPeer = platform::PeerIpv4(accepted, &peer);
  if (knownPeer && FailedChecks().IsBlocked(peer, NowMs())) {
    RefuseConnection(accepted, kTooManyFailures);
    platform::ShutdownBoth(accepted);
    platform::CloseSocket(accepted);
    return;
  }

  TellCount(liveConnections.fetch_add(1) + 1, +1);

  Settings settings = CurrentSettings();
  Encoder encoder(static_cast<uint8_t>(settings.encoding));
  ClientConnection* connection = new (std::nothrow) ClientConnection(
      settings.sName, encoder, static_cast<uint32_t>(settings.security), settings.password);
  if (connection == nullptr) {
    platform::CloseSocket(accepted);
    EndConnection(nullptr);
    return;
  }
  connection->socket = accepted;
  // The update scheme is the connection's for its whole life, like its encoding.
  const bool changedRegions = settings.updates == kUpdatesChanged;
  if (changedRegions) connection->UseChangedUpdates();
  {
    platform::LockGuard guard(currentLock);
    currentConnection = connection;
  }

  bool served = connection->RunHandshake(accepted);
  if (knownPeer) CountHandshake(peer, connection->handshakeOutcome);
  if (!served) {
    connection->CloseConnection();
    EndConnection(connection);
    return;
  }
  connection->StartReaderThread();
  connection->StartWatchdogThread();
  // The listener's reference passes to the update thread, which ends the
  // connection. If that thread cannot start, nobody else would: end it here.
  if (!platform::StartDetachedThread(changedRegions ? ChangedUpdateThread : UpdateThread,
                                     connection)) {
    Report("Could not create Thread!");
    connection->CloseConnection();
    EndConnection(connection);
  }
}

void SetListenAddress(uint32_t addressNetworkOrder) {
  listenAddress.store(addressNetworkOrder);
  listenAddressGiven.store(true);
}

void SetConnectionCountListener(ConnectionCountListener listener) { countListener.store(listener); }

void EndConnection(ClientConnection* connection) {
  TellCount(liveConnections.fetch_sub(1) - 1, -1);
  if (connection != nullptr) connection->ReleaseUser();
}

int32_t LiveConnections() { return liveConnections.load(); }

int32_t ListeningPort() { return listeningPort.load(); }

void CloseCurrentConnection() {
  platform::LockGuard guard(currentLock);
  if (currentConnection != nullptr) currentConnection->CloseConnection();
}

void ForgetConnection(ClientConnection* connection) {
  platform::LockGuard guard(currentLock);
  if (currentConnection == connection) currentConnection = nullptr;
}

uint16_t PortForDisplay(uint16_t base, int32_t displayNumber) {
  // Through unsigned arithmetic: never an overflow, whatever the number.
  return static_cast<uint16_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(displayNumber));
}

platform::Socket CreateListenSocket(int32_t displayNumber) {
  uint16_t port = PortForDisplay(kBasePort, displayNumber);
  uint32_t address = 0;
  platform::Socket s = OpenListeningSocket(port, 1, &address);
  if (s != platform::kInvalidSocket) listeningPort.store(port);
  return s;
}

platform::Socket OpenListeningSocket(uint16_t port, int backlog, uint32_t* address) {
  platform::Socket s = platform::CreateStreamSocket();
  if (s == platform::kInvalidSocket) {
    Report("Could not create socket");
    return platform::kInvalidSocket;
  }
  *address = listenAddress.load();
  if (!listenAddressGiven.load()) {
    char hostName[kHostNameSize];
    if (!platform::GetHostName(hostName, sizeof hostName)) {
      Report("Could not get host name");
      platform::CloseSocket(s);
      return platform::kInvalidSocket;
    }
    if (!platform::ResolveFirstIpv4(hostName, address)) {
      Report("Could not get host information");
      platform::CloseSocket(s);
      return platform::kInvalidSocket;
    }
  }
  if (!platform::BindIpv4(s, *address, platform::HostToNet16(port))) {
    Report("Could not bind socket");
    platform::CloseSocket(s);
    return platform::kInvalidSocket;
  }
  if (!platform::Listen(s, backlog)) {
    Report("Could not listen on socket");
    platform::CloseSocket(s);
    return platform::kInvalidSocket;
  }
  return s;
}

void AcceptUntilFailure(platform::Socket listening, void (*serve)(platform::Socket accepted)) {
  for (;;) {
    platform::NetError error = platform::NetError::None;
    platform::Socket accepted = platform::Accept(listening, &error);
    if (accepted == platform::kInvalidSocket) {
      if (IsTransient(error)) {
        if (error == platform::NetError::OutOfDescriptors) {
          platform::SleepMs(kOutOfDescriptorsPauseMs);
        }
        continue;
      }
      Report("Could not accept a connection");
      return;
    }
    serve(accepted);
  }
}

uint32_t ListenerThread(void*) {
  if (!platform::SocketsStartup()) {
    Report("Could not initialize sockets");
    return 1;
  }
  platform::Socket listening = CreateListenSocket(CurrentSettings().port);
  AcceptUntilFailure(listening, ServeViewerSocket);
  platform::CloseSocket(listening);
  if (!platform::SocketsCleanup()) {
    Report("Could not cleanup sockets");
    return 1;
  }
  return 0;
}

}  // namespace qv
