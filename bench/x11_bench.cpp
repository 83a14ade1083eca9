// Cost of reading a live X screen: one full-screen grab of the root window
// and its conversion into the 24-bit bitmap, through the same platform calls
// that a connection's grabber makes, beside a memcpy of the bytes that the X
// server hands over (4 a pixel at depth 24). scripts/bench starts the Xvfb
// and names it in QV_BENCH_X_DISPLAY, its process in QV_BENCH_X_PID;
// QV_BENCH_X_LABEL names the way the screen is read ("shm" with MIT-SHM,
// "getimage" without it).
//
// Half the work of a grab is the X server's copy, in its own process: the
// grab reports the X server's CPU time per frame as the counter x_server_us,
// to be added to its own. CPU time rather than real time, because on a busy
// machine a round trip to another process waits for it to be scheduled.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/memcpy_bench.h"
#include "platform/graphics.h"
#include "platform/posix/x11_display.h"
#include "tests/support/tcp_peer.h"

namespace {

double CpuMicros(int pid) { return rfbtest::SampleProcess(pid).cpuMs * 1000.0; }

int XServerPid() {
  const char* pid = std::getenv("QV_BENCH_X_PID");
  return pid != nullptr ? std::atoi(pid) : 0;
}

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
  const int xPid = XServerPid();
  const double xBefore = xPid > 0 ? CpuMicros(xPid) : 0;
  for (auto _ : state) {
    platform::BitBlt(dib.memory, 0, 0, dib.box.right, dib.box.bottom, dib.screen, 0, 0);
    benchmark::DoNotOptimize(dib.bits);
    benchmark::ClobberMemory();
  }
  if (xPid > 0 && state.iterations() > 0) {
    state.counters["x_server_us"] =
        (CpuMicros(xPid) - xBefore) / static_cast<double>(state.iterations());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * dib.box.right *
                          dib.box.bottom * 4);
}

using qvbench::Memcpy;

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
      ->Unit(benchmark::kMicrosecond);
  // Long enough for the X server's CPU clock, which counts in ticks of 10 ms,
  // to say something.
  benchmark::RegisterBenchmark(("x11grab/" + way + "/" + size + "/24").c_str(), Grab)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
