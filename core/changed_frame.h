#pragma once
// The FramebufferUpdate of the changed-region scheme, made in memory: what the
// viewer asked for, the tiles that changed there, each rectangle translated
// into the viewer's format and encoded, and the whole message in one block.
// Pure: no socket, no thread; the update thread sends what this makes.
#include <cstddef>
#include <cstdint>

#include "capture/change_map.h"
#include "capture/translate.h"
#include "core/client_messages.h"
#include "core/pixel_format.h"
#include "encoding/encoder.h"

namespace qv {

// The requests a viewer has made and not been answered yet, merged into one:
// the bounding rectangle of all of them, and that of the non-incremental ones,
// whose whole area goes out whatever changed. Both inside the screen.
struct PendingRequest {
  bool outstanding = false;
  PixelRect area;
  PixelRect forced;
};

// Adds one FramebufferUpdateRequest for a width x height screen. A request
// that is empty or lies outside the screen adds nothing: it asks for nothing
// that could ever be sent.
void MergeUpdateRequest(const UpdateRequestMessage& request, uint32_t width, uint32_t height,
                        PendingRequest* pending);
// Adds what another pending request holds.
void MergePendingRequest(const PendingRequest& more, PendingRequest* pending);

// The most rectangles one update carries (the message's count is 16 bits).
constexpr size_t kMaxUpdateRects = 65535;

// What one update message holds beside its bytes.
struct ChangedFrame {
  const uint8_t* bytes = nullptr;
  size_t size = 0;     // 0: nothing changed where the viewer asked
  size_t rects = 0;
  uint8_t encoding = kEncodingRaw;
};

// Makes the updates of one connection. It keeps what the viewer holds (its
// ChangeTracker) and reuses one output block and one translation block, which
// grow to the largest update made and no further: together at most a whole
// screen's worst-case encoding and a whole screen's translated pixels.
class ChangedFrameBuilder {
 public:
  // For a width x height screen, comparing tiles of `tileSide` pixels.
  ChangedFrameBuilder(uint32_t width, uint32_t height, uint32_t tileSide = kChangeTileSide);
  ChangedFrameBuilder(const ChangedFrameBuilder&) = delete;
  ChangedFrameBuilder& operator=(const ChangedFrameBuilder&) = delete;

  // The update for `request`, comparing the capture in bitmaps.current with
  // what the viewer holds (bitmaps.previous), in `format` and `encoding`
  // (Raw where that encoding cannot take the format's pixel size). False
  // only when memory for the message could not be had.
  bool Build(const BitmapPair& bitmaps, const PendingRequest& request, const PixelFormat& format,
             uint8_t encoding, ChangedFrame* frame);

  // After the message has gone out whole: the viewer now holds its
  // rectangles, and so does `previous` (copied from `current`; see
  // ChangeTracker::CommitUpdate for a null `previous`).
  void Commit(const uint8_t* current, uint8_t* previous, uint32_t stride);
  // Whether the last message built covers the whole screen.
  bool CoversScreen() const { return tracker_.CoversScreen(); }
  // Whether the viewer holds all of `area`.
  bool HoldsArea(const PixelRect& area) const { return tracker_.HoldsArea(area); }

 private:
  bool Reserve(HeapBytes* block, size_t* capacity, uint64_t size);

  uint32_t height_;
  ChangeTracker tracker_;
  PixelTables tables_;
  HeapBytes output_;
  size_t outputCapacity_ = 0;
  HeapBytes translated_;
  size_t translatedCapacity_ = 0;
};

}  // namespace qv
