// Cost of reading a live X screen: one full-screen grab of the root window
// and its conversion into the 24-bit bitmap, through the same platform calls
// that a connection's grabber makes, beside a memcpy of the bytes that the X
// server hands over (4 a pixel at depth 24). scripts/bench starts the Xvfb
// and names it in QV_BENCH_X_DISPLAY; QV_BENCH_X_LABEL names the way the
// screen is read ("shm" with MIT-SHM, "getimage" without it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/posix/x11_display.h"

namespace {

struct ScreenDib {
  platform::DeviceContext screen = nullptr;
  platform::DeviceContext memory = nullptr;
  platform::Bitmap bitmap = nullptr;
  uint8_t* bits = nullptr;
  platform::Rect box = {0, 0, 0, 0};

  bool Open() {
    screen = platform::GetScreenDC();
    if (screen == nullptr || !platform::GetClipBox(screen, &box)) return false;
    platform::BitmapInfo info = {};
    info.header = {40, box.right, box.bottom, 1, 24, 0, 0, 3780, 3780, 0, 0};
    bitmap = platform::CreateDibSection(screen, &info, &bits);
    memory = platform::CreateMemoryDC();
    return bitmap != nullptr && memory != nullptr &&
           platform::SelectBitmap(memory, bitmap) == nullptr;
  }

  ~ScreenDib() {
    if (memory != nullptr) {
      platform::SelectBitmap(memory, nullptr);
      platform::DeleteMemoryDC(memory);
    }
    if (bitmap != nullptr) platform::DeleteBitmap(bitmap);
    if (screen != nullptr) platform::ReleaseScreenDC(screen);
  }
};

void Grab(benchmark::State& state) {
  ScreenDib dib;
  if (!dib.Open()) {
    state.SkipWithError("cannot open the X screen");
    return;
  }
  for (auto _ : state) {
    platform::BitBlt(dib.memory, 0, 0, dib.box.right, dib.box.bottom, dib.screen, 0, 0);
    benchmark::DoNotOptimize(dib.bits);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * dib.box.right *
                          dib.box.bottom * 4);
}

void Memcpy(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> source(bytes, 0x5A);
  std::vector<uint8_t> target(bytes, 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("QV_BENCH_X_DISPLAY");
  const char* label = std::getenv("QV_BENCH_X_LABEL");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "x11_bench: set QV_BENCH_X_DISPLAY to an X display (scripts/bench does)\n");
    return 2;
  }
  std::string error;
  if (!platform::posix::ConfigureX11Display(display, &error)) {
    std::fprintf(stderr, "x11_bench: %s\n", error.c_str());
    return 2;
  }
  ScreenDib probe;
  if (!probe.Open()) {
    std::fprintf(stderr, "x11_bench: cannot read the screen of %s\n", display);
    return 2;
  }
  const std::string size = std::to_string(probe.box.right) + "x" + std::to_string(probe.box.bottom);
  const std::string way = label != nullptr && *label != '\0' ? label : "x11";
  benchmark::RegisterBenchmark(("memcpy/" + size + "/x11frame").c_str(), Memcpy,
                               static_cast<size_t>(probe.box.right) * probe.box.bottom * 4)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  // Real time: half the work of a grab is the X server's copy, in its own
  // process, which our CPU clock does not see.
  benchmark::RegisterBenchmark(("x11grab/" + way + "/" + size + "/24").c_str(), Grab)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
