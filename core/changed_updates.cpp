// The update thread of the changed-region scheme: it waits for the viewer to
// ask, looks at the screen, sends what changed where it was asked, and looks
// again after the update interval while nothing has changed; then the end of
// the connection, as in the device's scheme.
#include "core/changed_updates.h"

#include <utility>

#include "core/client_connection.h"
#include "core/listener.h"
#include "core/settings.h"
#include "core/socket_io.h"
#include "core/trace_lines.h"

namespace qv {

namespace {

// The longest the update thread waits in one go: it counts a pass at least
// this often, well inside the watchdog's period.
constexpr uint32_t kLongestWaitMs = 1000;

}  // namespace

ChangedUpdates::ChangedUpdates(uint32_t width, uint32_t height, uint8_t settingEncoding)
    : builder(width, height), width_(width), height_(height), settingEncoding_(settingEncoding) {}

void ChangedUpdates::NoteRequest(const UpdateRequestMessage& request) {
  {
    platform::LockGuard guard(requestLock_);
    MergeUpdateRequest(request, width_, height_, &pending_);
  }
  wake_.Notify();
}

void ChangedUpdates::Wake() { wake_.Notify(); }

void ChangedUpdates::NoteEncodingListed(bool listed) { settingEncodingListed_.store(listed); }

bool ChangedUpdates::RequestOutstanding() {
  platform::LockGuard guard(requestLock_);
  return pending_.outstanding || answering_;
}

uint8_t ChangedUpdates::EncodingFor(int bytesPerPixel) const {
  if (settingEncodingListed_.load() && EncodingHandles(settingEncoding_, bytesPerPixel)) {
    return settingEncoding_;
  }
  return kEncodingRaw;
}

uint32_t ChangedUpdates::NextProbeRow(const PixelRect& area) {
  // A step that shares no factor with the spacing visits every phase in turn,
  // and far apart from the one before.
  probePhase_ = (probePhase_ + 7) % kProbeSpacing;
  return area.y + (probePhase_ + kProbeSpacing - area.y % kProbeSpacing) % kProbeSpacing;
}

bool ChangedUpdates::TakeDueRequest(std::chrono::steady_clock::time_point nextLook,
                                    uint32_t waitMs, PendingRequest* taken) {
  // The request is taken under the lock; the wait is outside it, on a signal
  // that a request arriving meanwhile has set, so none is slept through.
  const auto takeIfDue = [&] {
    platform::LockGuard guard(requestLock_);
    const auto now = std::chrono::steady_clock::now();
    if (!pending_.outstanding || (IsEmpty(pending_.forced) && now < nextLook)) {
      if (pending_.outstanding) {
        const auto untilLook =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextLook - now).count() + 1;
        if (untilLook < waitMs) waitMs = static_cast<uint32_t>(untilLook);
      }
      return false;
    }
    *taken = pending_;
    pending_ = PendingRequest{};
    answering_ = true;
    return true;
  };
  if (takeIfDue()) return true;
  wake_.Wait(waitMs);
  return takeIfDue();
}

void ChangedUpdates::FinishRequest(const PendingRequest& taken, bool answered) {
  platform::LockGuard guard(requestLock_);
  answering_ = false;
  if (!answered) MergePendingRequest(taken, &pending_);
}

uint32_t ChangedUpdateThread(void* parameter) {
  ClientConnection* connection = static_cast<ClientConnection*>(parameter);
  ChangedUpdates& changed = *connection->changedUpdates;
  auto nextLook = std::chrono::steady_clock::now();
  while (connection->active.load() == 1) {
    changed.passes.fetch_add(1);
    PendingRequest request;
    if (!changed.TakeDueRequest(nextLook, kLongestWaitMs, &request)) continue;
    // The interval is the polling period: a screen that keeps still is
    // looked at again this long after the last look, not sooner.
    const int32_t interval = CurrentUpdateInterval();
    nextLook = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(interval > 0 ? interval : 0);
    const ChangedUpdateResult result = connection->SendChangedUpdate(request);
    changed.FinishRequest(request, result == ChangedUpdateResult::kSent);
    if (result == ChangedUpdateResult::kFailed) connection->CloseConnection();
  }
  EndConnection(connection);
  return 0;
}

ChangedUpdateResult ClientConnection::SendChangedUpdate(const PendingRequest& request) {
  // Until the viewer's first SetPixelFormat this is the format of ServerInit:
  // the message is optional, and a viewer without it is served in that one.
  PixelFormat format;
  {
    platform::LockGuard guard(formatLock);
    format = pixelFormat;
  }
  const uint8_t encoding = changedUpdates->EncodingFor(format.bitsPerPixel / 8);
  if (captureDib.bits == nullptr || frameDib.bits == nullptr) return ChangedUpdateResult::kFailed;
  // frameDib is what this viewer holds: the capture is compared with it, and
  // what goes out is copied into it.
  const uint32_t stride = DibStride(static_cast<int32_t>(width), 24);
  const BitmapPair bitmaps{captureDib.bits, frameDib.bits, stride, width, height};

  // When the viewer holds all it asks for, a few rows are looked at first,
  // and the whole screen only when one of them changed: a still screen then
  // costs a sixteenth of a capture and a compare a look.
  const uint32_t spacing = ChangedUpdates::kProbeSpacing;
  const bool sampled = IsEmpty(request.forced) && changedUpdates->builder.HoldsArea(request.area);
  const uint32_t firstRow = sampled ? changedUpdates->NextProbeRow(request.area) : 0;
  {
    platform::LockGuard guard(snapLock);
    if (snap == nullptr) return ChangedUpdateResult::kFailed;
    for (uint32_t y = firstRow; sampled && y < request.area.y + request.area.height; y += spacing) {
      snap->GrabScreenRows(captureDib, static_cast<int32_t>(y), 1);
    }
  }
  if (sampled && !SampledRowsDiffer(bitmaps, request.area, firstRow, spacing)) {
    return ChangedUpdateResult::kNothingChanged;
  }
  {
    platform::LockGuard guard(snapLock);
    if (snap == nullptr) return ChangedUpdateResult::kFailed;
    snap->GrabScreen(captureDib);
  }
  ChangedFrame frame;
  if (!changedUpdates->builder.Build(bitmaps, request, format, encoding, &frame)) {
    return ChangedUpdateResult::kFailed;
  }
  if (frame.size == 0) return ChangedUpdateResult::kNothingChanged;

  TraceText("Start Framebuffer Update\n");
  // One whole write once the socket takes data: a viewer that takes nothing
  // for the idle time is closed here, one that stops in the middle by the
  // watchdog.
  if (platform::WaitWritable(socket, kIdleTimeoutMs) != 1 ||
      !SendAll(socket, frame.bytes, frame.size)) {
    return ChangedUpdateResult::kFailed;
  }
  // A whole screen sent is a whole capture held: the two bitmaps change roles
  // instead of the capture being copied.
  if (changedUpdates->builder.CoversScreen()) {
    changedUpdates->builder.Commit(captureDib.bits, nullptr, stride);
    std::swap(captureDib, frameDib);
  } else {
    changedUpdates->builder.Commit(captureDib.bits, frameDib.bits, stride);
  }
  updateCount.fetch_add(1);
  TraceText("End Framebuffer Update\n");
  return ChangedUpdateResult::kSent;
}

}  // namespace qv
