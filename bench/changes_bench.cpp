// Cost of the changed-region updates: finding what changed between two
// captures, and making the whole update message (compare, translation,
// encoding, assembly, and taking the sent tiles into the viewer's picture).
// Each comes with a memcmp of the two captures as its yardstick. The tile
// side is varied to show what it costs and what it sends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/scenes.h"
#include "capture/change_map.h"
#include "core/changed_frame.h"

namespace {

using bench::Capture;
using bench::CaptureOf;
using bench::Kind;
using bench::Size;

void Memcmp(benchmark::State& state, Size size) {
  const Capture& scene = CaptureOf(Kind::kDesktop, size);
  const std::vector<uint8_t> a = scene.bits;
  const std::vector<uint8_t> b = scene.bits;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}

// A change: blocks of 16 x 16 pixels at random places on the 16-pixel grid,
// `percent` of them (of the screen's 16-pixel tiles), or one small clock.
enum class Change { kNone, kOnePercent, kClock };

const char* ChangeName(Change change) {
  switch (change) {
    case Change::kNone:
      return "still";
    case Change::kOnePercent:
      return "1pct";
    case Change::kClock:
      return "clock";
  }
  return "?";
}

Capture Changed(const Capture& scene, Change change) {
  Capture next = scene;
  if (change == Change::kClock) {
    // Eight digits of 12 x 20 pixels in the task bar's corner, each redrawn.
    for (int d = 0; d < 8; ++d) {
      next.Fill(next.width - 110 + d * 12, next.height - 24, 9, 18, 0x101010 * (d + 3));
    }
  } else if (change == Change::kOnePercent) {
    const int columns = (scene.width + 15) / 16;
    const int rows = (scene.height + 15) / 16;
    std::mt19937 random(7);
    for (int n = columns * rows / 100; n > 0; --n) {
      const int x = static_cast<int>(random() % static_cast<uint32_t>(columns)) * 16;
      const int y = static_cast<int>(random() % static_cast<uint32_t>(rows)) * 16;
      for (int py = y; py < y + 16 && py < next.height; ++py) {
        for (int px = x; px < x + 16 && px < next.width; ++px) {
          uint8_t* p = &next.bits[static_cast<size_t>(next.height - 1 - py) * next.stride + 3 * px];
          p[0] = static_cast<uint8_t>(~p[0]);
          p[1] = static_cast<uint8_t>(p[1] + 77);
        }
      }
    }
  }
  return next;
}

qv::PendingRequest WholeScreen(const Capture& c) {
  qv::PendingRequest request;
  qv::MergeUpdateRequest({true, 0, 0, 65535, 65535}, static_cast<uint32_t>(c.width),
                         static_cast<uint32_t>(c.height), &request);
  return request;
}

// Change detection alone, on a viewer that holds the whole screen.
void Detect(benchmark::State& state, Size size, Change change, uint32_t side) {
  const Capture& scene = CaptureOf(Kind::kDesktop, size);
  const Capture current = Changed(scene, change);
  std::vector<uint8_t> previous = scene.bits;
  const uint32_t width = static_cast<uint32_t>(scene.width);
  const uint32_t height = static_cast<uint32_t>(scene.height);
  qv::ChangeTracker tracker(width, height, side);
  const qv::BitmapPair initial{scene.bits.data(), previous.data(), scene.stride, width, height};
  const qv::PixelRect whole{0, 0, width, height};
  tracker.FindUpdate(initial, whole, whole, qv::kMaxUpdateRects);
  tracker.CommitUpdate(scene.bits.data(), previous.data(), scene.stride);
  const qv::BitmapPair pair{current.bits.data(), previous.data(), scene.stride, width, height};
  size_t rects = 0;
  for (auto _ : state) {
    rects = tracker.FindUpdate(pair, whole, qv::PixelRect{}, qv::kMaxUpdateRects).size();
    benchmark::DoNotOptimize(rects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(scene.bits.size()));
  state.counters["rects"] = static_cast<double>(rects);
}

// One whole update: compare, translate, encode, assemble, and take what was
// sent into the viewer's picture. The screen flips between the scene and its
// changed copy, so that every pass finds the same change to send.
void Update(benchmark::State& state, Size size, Change change, uint32_t side, uint8_t encoding,
            int bitsPerPixel) {
  const Capture& scene = CaptureOf(Kind::kDesktop, size);
  const Capture changed = Changed(scene, change);
  const uint32_t width = static_cast<uint32_t>(scene.width);
  const uint32_t height = static_cast<uint32_t>(scene.height);
  std::vector<uint8_t> previous = scene.bits;
  qv::ChangedFrameBuilder builder(width, height, side);
  const qv::PendingRequest request = WholeScreen(scene);
  const qv::PixelFormat format = bench::FormatOf(bitsPerPixel);
  qv::ChangedFrame frame;
  qv::PendingRequest first = request;
  first.forced = first.area;
  builder.Build({scene.bits.data(), previous.data(), scene.stride, width, height}, first, format,
                encoding, &frame);
  builder.Commit(scene.bits.data(), previous.data(), scene.stride);
  size_t bytes = 0;
  size_t rects = 0;
  bool flip = false;
  for (auto _ : state) {
    const Capture& current = flip ? scene : changed;
    flip = !flip;
    if (!builder.Build({current.bits.data(), previous.data(), scene.stride, width, height}, request,
                       format, encoding, &frame)) {
      state.SkipWithError("no memory");
      break;
    }
    builder.Commit(current.bits.data(), previous.data(), scene.stride);
    bytes = frame.size;
    rects = frame.rects;
    benchmark::DoNotOptimize(frame.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(scene.bits.size()));
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.counters["rects"] = static_cast<double>(rects);
}

std::string SizeName(Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

void RegisterAll() {
  const Size sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
  const uint32_t sides[] = {16, 32, 64};
  for (const Size& size : sizes) {
    const std::string sizeName = SizeName(size);
    benchmark::RegisterBenchmark(("memcmp/" + sizeName + "/24").c_str(), Memcmp, size)
        ->Unit(benchmark::kMicrosecond);
    for (uint32_t side : sides) {
      const std::string tile = "/tile" + std::to_string(side);
      for (Change change : {Change::kNone, Change::kOnePercent, Change::kClock}) {
        benchmark::RegisterBenchmark(
            ("detect/" + sizeName + "/" + ChangeName(change) + tile).c_str(), Detect, size, change, side)
            ->Unit(benchmark::kMicrosecond);
      }
      for (Change change : {Change::kOnePercent, Change::kClock}) {
        for (int bits : {16, 32}) {
          for (uint8_t encoding : {qv::kEncodingRaw, qv::kEncodingHextile}) {
            const std::string name = std::string("update/") + sizeName + "/" + ChangeName(change) +
                                     tile + "/" + (encoding == qv::kEncodingRaw ? "raw" : "hextile") +
                                     "/" + std::to_string(bits);
            benchmark::RegisterBenchmark(name.c_str(), Update, size, change, side, encoding, bits)
                ->Unit(benchmark::kMicrosecond);
          }
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
