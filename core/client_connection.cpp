#include "core/client_connection.h"

#include <cstring>

#include "core/changed_updates.h"
#include "core/listener.h"
#include "core/trace_lines.h"
#include "platform/threads.h"

namespace qv {

namespace {

constexpr uint32_t kWatchdogPeriodMs = 5000;

void WipeText(std::string* text) {
  volatile char* p = &(*text)[0];
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

}  // namespace

ClientConnection::ClientConnection(const std::string& name, const Encoder& chosenEncoder,
                                   uint32_t security, const std::string& secret)
    : desktopName(name), password(secret), securityType(security), encoder(chosenEncoder) {
  TraceText("- Quorvalex Server Log:\n");
  snap = std::make_unique<Snap>(24);
  frameDib = snap->CreateDibBuffer();
  captureDib = snap->CreateDibBuffer();
  width = static_cast<uint32_t>(frameDib.info.header.biWidth);
  height = static_cast<uint32_t>(frameDib.info.header.biHeight);
  std::memcpy(versionText, kServerVersionText, kVersionTextSize);
  pixelFormat = kServerDefaultFormat;
  pendingFormat = kServerDefaultFormat;
  std::memset(recvBuffer, 0, sizeof recvBuffer);
}

ClientConnection::~ClientConnection() {
  platform::TraceClose();
  ReleaseSnap();
  // The socket is closed here, not in CloseConnection: closing there would let
  // the number be reused by the next accept while a reader thread still waits on
  // it, and that reader would then read another viewer's stream.
  platform::CloseSocket(socket);
  WipeText(&password);
}

void ClientConnection::ReleaseSnap() {
  platform::LockGuard guard(snapLock);
  snap.reset();
}

void ClientConnection::UseChangedUpdates() {
  changedUpdates = std::make_unique<ChangedUpdates>(width, height, encoder.encodingType);
}

uint32_t ClientConnection::ProgressCount() const {
  return changedUpdates != nullptr ? changedUpdates->passes.load() : updateCount.load();
}

void ClientConnection::AddUser() { users_.fetch_add(1); }

void ClientConnection::ReleaseUser() {
  if (users_.fetch_sub(1) != 1) return;
  ForgetConnection(this);
  delete this;
}

void ClientConnection::CloseConnection() {
  if (closed_.exchange(true)) return;
  ReleaseSnap();
  active.store(0);
  // Threads asleep (the watchdog, a pause between updates, the changed-region
  // thread waiting for a request) let go of the connection now, not at the
  // end of their sleep.
  closedSignal_.Notify();
  if (changedUpdates != nullptr) changedUpdates->Wake();
  if (socket != platform::kInvalidSocket) {
    platform::SetNonBlocking(socket, true);
    // The peer sees the connection end now, and every thread blocked on the
    // socket wakes up with a failure.
    platform::ShutdownBoth(socket);
  }
  platform::TraceClose();
}

void ClientConnection::StartReaderThread() {
  AddUser();
  if (!platform::StartDetachedThread(ReaderThread, this)) {
    CloseConnection();
    ReleaseUser();
  }
}

void ClientConnection::StartWatchdogThread() {
  AddUser();
  if (!platform::StartDetachedThread(WatchdogThread, this)) {
    CloseConnection();
    ReleaseUser();
  }
}

uint32_t WatchdogThread(void* parameter) {
  ClientConnection* connection = static_cast<ClientConnection*>(parameter);
  uint32_t lastSample = 0;
  while (connection->active.load() == 1) {
    connection->WaitWhileActive(kWatchdogPeriodMs);
    if (connection->active.load() != 1) break;
    uint32_t sample = connection->ProgressCount();
    if (sample != 0 && sample == lastSample) connection->CloseConnection();
    lastSample = sample;
  }
  connection->ReleaseUser();
  return 0;
}

void ClientConnection::WaitWhileActive(uint32_t milliseconds) const {
  if (milliseconds > 0 && active.load() == 1) closedSignal_.Wait(milliseconds);
}

void SleepWhileActive(const ClientConnection& connection, uint32_t milliseconds) {
  connection.WaitWhileActive(milliseconds);
}

}  // namespace qv
