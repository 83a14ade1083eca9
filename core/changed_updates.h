#pragma once
// The second way a connection can produce its updates, chosen at accept when
// Settings::updates asks for changed regions: an update goes out only while
// the viewer has a FramebufferUpdateRequest outstanding, and carries only
// what changed in what it asked for. The reader thread records the requests
// and the viewer's encodings here; the connection's ChangedUpdateThread
// answers them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include "platform/threads.h"

#include "core/changed_frame.h"
#include "platform/threads.h"

namespace qv {

class ChangedUpdates {
 public:
  // For a width x height screen, with the encoding of the settings, which is
  // used once the viewer lists it.
  ChangedUpdates(uint32_t width, uint32_t height, uint8_t settingEncoding);
  ChangedUpdates(const ChangedUpdates&) = delete;
  ChangedUpdates& operator=(const ChangedUpdates&) = delete;

  // Reader thread: a request merges into the one pending, and wakes the
  // update thread.
  void NoteRequest(const UpdateRequestMessage& request);
  // Reader thread: whether the viewer's latest SetEncodings listed the
  // settings' encoding.
  void NoteEncodingListed(bool listed);
  uint8_t SettingEncoding() const { return settingEncoding_; }

  // Any thread: a request is pending, or being answered. A viewer waiting on
  // one is not silent, however long the screen stays still.
  bool RequestOutstanding();

  // Update thread: the encoding of the next update, Raw unless the viewer
  // listed the settings' encoding and it takes this pixel size.
  uint8_t EncodingFor(int bytesPerPixel) const;

  // Update thread: waits at most waitMs for a request that is due (a
  // non-incremental one at once, an incremental one from nextLook on) and
  // takes it: it stays outstanding until FinishRequest. False when none was
  // due in that time, or when Wake cut the wait short.
  bool TakeDueRequest(std::chrono::steady_clock::time_point nextLook, uint32_t waitMs,
                      PendingRequest* taken);
  // Update thread: the taken request was answered (true), or there was
  // nothing to send for it (false) and it is pending again, merged with
  // whatever arrived meanwhile.
  void FinishRequest(const PendingRequest& taken, bool answered);

  // Any thread: ends the update thread's present wait (the connection closes).
  void Wake();

  // The update thread's passes: it counts on while the thread waits and looks,
  // and stands still only while a send is stuck. The watchdog samples it.
  std::atomic<uint32_t> passes{0};

  ChangedFrameBuilder builder;  // update thread only

  // Update thread: the first row of the next sampled look at the screen: each
  // look samples one row in kProbeSpacing, starting one further round.
  static constexpr uint32_t kProbeSpacing = 16;
  uint32_t NextProbeRow(const PixelRect& area);

 private:
  const uint32_t width_;
  const uint32_t height_;
  const uint8_t settingEncoding_;
  std::atomic<bool> settingEncodingListed_{false};
  // Shared by the reader (requests) and the update thread (taking them).
  platform::Lock requestLock_;
  // Rung by each request and by the close; the update thread waits on it.
  platform::Signal wake_{false};
  PendingRequest pending_;  // guarded by requestLock_
  bool answering_ = false;  // guarded by requestLock_
  uint32_t probePhase_ = 0;  // update thread only
};

}  // namespace qv
