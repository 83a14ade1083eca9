/*
 * Merges a viewer's update requests into one pending request, and builds the whole
 * FramebufferUpdate message for it in memory. MergeUpdateRequest clips each request to the screen
 * and widens the pending area, and also the forced area for non-incremental requests;
 * MergePendingRequest folds an unanswered request back in. Build asks the tracker for the changed
 * rectangles, bounds the message size from each rectangle's encoded-size limit, and grows the
 * reused blocks. It then writes the header and each rectangle: Raw is translated straight into the
 * message, while other encodings are translated into a side block and Hextile-encoded. Commit
 * belongs after that message has gone out whole.
 */
#include "core/changed_frame.h"

#include <algorithm>
#include <cstdlib>

#include "core/msg_types.h"
#include "core/wire.h"
#include "encoding/hextile.h"

namespace qv {

namespace {

// Type, padding and a 16-bit rectangle count, as written by Build.
constexpr size_t kMessageHeaderSize = 4;
// Four 16-bit fields (x, y, width, height) and a 32-bit encoding.
constexpr size_t kRectHeaderSize = 12;
// An update larger than this could not be described to the sender in one go;
// no screen of up to 8192 x 8192 pixels at 4 bytes comes near it.
constexpr uint64_t kLargestMessage = uint64_t{1} << 31;

}  // namespace

void MergeUpdateRequest(const UpdateRequestMessage& request, uint32_t width, uint32_t height,
                        PendingRequest* pending) {
  // A request that is partly off screen keeps its visible part; one wholly off screen clips to
  // empty and leaves pending untouched, not even outstanding.
  const PixelRect asked =
      ClipToScreen(PixelRect{request.x, request.y, request.width, request.height}, width, height);
  if (IsEmpty(asked)) return;
  pending->outstanding = true;
  pending->area = BoundingRect(pending->area, asked);
  // Forced is built only from areas that also widen area, so it always lies inside area.
  if (!request.incremental) pending->forced = BoundingRect(pending->forced, asked);
}

void MergePendingRequest(const PendingRequest& more, PendingRequest* pending) {
  // Skipping a request that is not outstanding keeps its default rectangles out of the bounding
  // rectangles.
  if (!more.outstanding) return;
  pending->outstanding = true;
  pending->area = BoundingRect(pending->area, more.area);
  pending->forced = BoundingRect(pending->forced, more.forced);
}

ChangedFrameBuilder::ChangedFrameBuilder(uint32_t width, uint32_t height, uint32_t tileSide)
    : height_(height), tracker_(width, height, tileSide) {}

bool ChangedFrameBuilder::Reserve(HeapBytes* block, size_t* capacity, uint64_t size) {
  // Blocks only grow, so a smaller update reuses the block as it is.
  if (size <= *capacity) return true;
  // Checked before the cast to size_t. On a failed allocation the capacity is set to 0, so the
  // next call tries again.
  if (size > kLargestMessage) return false;
  // The old contents are not needed: every update is made from the start.
  block->reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
  *capacity = *block != nullptr ? static_cast<size_t>(size) : 0;
  return *block != nullptr;
}

bool ChangedFrameBuilder::Build(const BitmapPair& bitmaps, const PendingRequest& request,
                                const PixelFormat& format, uint8_t encoding, ChangedFrame* frame) {
  const int bytesPerPixel = format.bitsPerPixel / 8;
  // Raw carries any pixel size; a size that the chosen encoding cannot take
  // goes out in Raw rather than not at all.
  if (!EncodingHandles(encoding, bytesPerPixel)) encoding = kEncodingRaw;
  *frame = ChangedFrame{};
  frame->encoding = encoding;
  // With no request, the frame keeps size 0, which the caller reads as nothing to send.
  if (!request.outstanding) return true;
  const std::vector<PixelRect>& rects =
      tracker_.FindUpdate(bitmaps, request.area, request.forced, kMaxUpdateRects);
  if (rects.empty()) return true;

  const bool raw = encoding == kEncodingRaw;
  uint64_t total = kMessageHeaderSize;
  uint64_t largestTranslation = 0;
  for (const PixelRect& rect : rects) {
    // Sizes are 64-bit, so many large rectangles cannot wrap around before Reserve's cap; for
    // example, a 100 x 50 rectangle at 4 bytes needs 20000 translated bytes.
    const uint64_t pixels = static_cast<uint64_t>(rect.width) * rect.height * bytesPerPixel;
    total += kRectHeaderSize + EncodedSizeLimit(encoding, bytesPerPixel, static_cast<int>(rect.width),
                                                static_cast<int>(rect.height));
    largestTranslation = std::max(largestTranslation, pixels);
  }
  // Raw is translated straight into the message; other encodings read a
  // translated rectangle of their own.
  if (!Reserve(&output_, &outputCapacity_, total)) return false;
  // At least one byte, so a zero size does not depend on what malloc(0) returns.
  if (!raw && !Reserve(&translated_, &translatedCapacity_, std::max<uint64_t>(largestTranslation, 1))) {
    return false;
  }
  // Rebuilt on each Build, since the format can change between updates.
  BuildPixelTables(format, static_cast<uint32_t>(bytesPerPixel), &tables_);

  uint8_t* message = output_.get();
  message[0] = STC_FRAMEBUFFER_UPDATE;
  message[1] = 0;
  // FindUpdate returns at most kMaxUpdateRects rectangles, so the count fits in 16 bits.
  PutU16(message + 2, static_cast<uint16_t>(rects.size()));
  size_t at = kMessageHeaderSize;
  for (const PixelRect& rect : rects) {
    uint8_t* header = message + at;
    PutU16(header, static_cast<uint16_t>(rect.x));
    PutU16(header + 2, static_cast<uint16_t>(rect.y));
    PutU16(header + 4, static_cast<uint16_t>(rect.width));
    PutU16(header + 6, static_cast<uint16_t>(rect.height));
    PutU32(header + 8, encoding);
    at += kRectHeaderSize;
    if (raw) {
      TranslateRect(message + at, bitmaps.current, bitmaps.stride, height_, rect, tables_);
      // Raw advances by the exact pixel bytes; Hextile advances by what it reports writing, which
      // the reserved limit covers.
      at += static_cast<size_t>(rect.width) * rect.height * static_cast<size_t>(bytesPerPixel);
    } else {
      TranslateRect(translated_.get(), bitmaps.current, bitmaps.stride, height_, rect, tables_);
      at += HextileEncodeInto(translated_.get(), message + at, bytesPerPixel,
                              static_cast<int>(rect.width), static_cast<int>(rect.height));
    }
  }
  // Points into output_, and holds only until the next Build rewrites or replaces that block.
  frame->bytes = message;
  frame->size = at;
  frame->rects = rects.size();
  return true;
}

void ChangedFrameBuilder::Commit(const uint8_t* current, uint8_t* previous, uint32_t stride) {
  tracker_.CommitUpdate(current, previous, stride);
}

}  // namespace qv
