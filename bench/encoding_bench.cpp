// Cost of one framebuffer update's pixel work: translation of the 24-bit
// capture, Hextile encoding, and the whole road from the capture copy to the
// encoded payload. Each figure comes with a memcpy of the same bytes as its
// yardstick, so that scripts/bench can print the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/memcpy_bench.h"
#include "bench/scenes.h"
#include "capture/translate.h"
#include "core/pixel_format.h"
#include "encoding/encoder.h"

namespace {

using bench::Capture;
using bench::CaptureOf;
using bench::FormatOf;
using bench::Kind;
using bench::KindName;
using bench::Size;

std::vector<uint8_t> TranslatedFrame(const Capture& c, int bitsPerPixel) {
  const uint32_t bytesPerPixel = static_cast<uint32_t>(bitsPerPixel / 8);
  std::vector<uint8_t> frame(static_cast<size_t>(c.width) * c.height * bytesPerPixel);
  qv::TranslatePixels(frame.data(), c.bits.data(), c.stride, bytesPerPixel,
                      static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height),
                      FormatOf(bitsPerPixel));
  qv::MirrorRows(frame.data(), bytesPerPixel, static_cast<uint32_t>(c.width),
                 static_cast<uint32_t>(c.height));
  return frame;
}

using qvbench::Memcpy;

void Translate(benchmark::State& state, Kind kind, Size size, int bitsPerPixel) {
  const Capture& c = CaptureOf(kind, size);
  const uint32_t bytesPerPixel = static_cast<uint32_t>(bitsPerPixel / 8);
  const qv::PixelFormat format = FormatOf(bitsPerPixel);
  std::vector<uint8_t> frame(static_cast<size_t>(c.width) * c.height * bytesPerPixel);
  for (auto _ : state) {
    qv::TranslatePixels(frame.data(), c.bits.data(), c.stride, bytesPerPixel,
                        static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), format);
    qv::MirrorRows(frame.data(), bytesPerPixel, static_cast<uint32_t>(c.width),
                   static_cast<uint32_t>(c.height));
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.bits.size()));
}

void Hextile(benchmark::State& state, Kind kind, Size size, int bitsPerPixel) {
  const Capture& c = CaptureOf(kind, size);
  const std::vector<uint8_t> frame = TranslatedFrame(c, bitsPerPixel);
  const qv::Encoder encoder(qv::kEncodingHextile);
  int32_t length = 0;
  for (auto _ : state) {
    uint8_t* out = nullptr;
    length = encoder.EncodeRect(frame.data(), &out, bitsPerPixel / 8, c.width, c.height);
    if (length < 0) {
      state.SkipWithError("no output");
      break;
    }
    benchmark::DoNotOptimize(out);
    qv::ReleaseEncodedOutput(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
  state.counters["out_bytes"] = length;
  state.counters["out_ratio"] = static_cast<double>(length) / static_cast<double>(frame.size());
}

// One update: the capture copy (the blit from captureDib to frameDib, here a
// memcpy of the same bytes), translation and Hextile.
void Pipeline(benchmark::State& state, Kind kind, Size size, int bitsPerPixel) {
  const Capture& c = CaptureOf(kind, size);
  const uint32_t bytesPerPixel = static_cast<uint32_t>(bitsPerPixel / 8);
  const qv::PixelFormat format = FormatOf(bitsPerPixel);
  const qv::Encoder encoder(qv::kEncodingHextile);
  std::vector<uint8_t> frameDib(c.bits.size());
  std::vector<uint8_t> frame(static_cast<size_t>(c.width) * c.height * bytesPerPixel);
  int32_t length = 0;
  for (auto _ : state) {
    std::memcpy(frameDib.data(), c.bits.data(), c.bits.size());
    qv::TranslatePixels(frame.data(), frameDib.data(), c.stride, bytesPerPixel,
                        static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), format);
    qv::MirrorRows(frame.data(), bytesPerPixel, static_cast<uint32_t>(c.width),
                   static_cast<uint32_t>(c.height));
    uint8_t* out = nullptr;
    length = encoder.EncodeRect(frame.data(), &out, static_cast<int>(bytesPerPixel), c.width,
                                c.height);
    if (length < 0) {
      state.SkipWithError("no output");
      break;
    }
    benchmark::DoNotOptimize(out);
    qv::ReleaseEncodedOutput(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.bits.size()));
  state.counters["out_bytes"] = length;
}

std::string SizeName(Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

void RegisterAll() {
  const Size sizes[] = {{640, 480}, {1920, 1080}};
  const Kind kinds[] = {Kind::kDesktop, Kind::kText, Kind::kPhoto, Kind::kNoise};
  const int depths[] = {16, 32};
  for (const Size& size : sizes) {
    const std::string sizeName = SizeName(size);
    const size_t captureBytes =
        static_cast<size_t>((static_cast<uint32_t>(size.width) * 3 + 3) / 4 * 4) * size.height;
    benchmark::RegisterBenchmark(("memcpy/" + sizeName + "/24").c_str(), Memcpy, captureBytes)
        ->Unit(benchmark::kMicrosecond);
    for (int bits : depths) {
      benchmark::RegisterBenchmark(("memcpy/" + sizeName + "/" + std::to_string(bits)).c_str(),
                                   Memcpy,
                                   static_cast<size_t>(size.width) * size.height * (bits / 8))
          ->Unit(benchmark::kMicrosecond);
    }
    for (Kind kind : kinds) {
      for (int bits : depths) {
        const std::string suffix =
            std::string(KindName(kind)) + "/" + sizeName + "/" + std::to_string(bits);
        benchmark::RegisterBenchmark(("translate/" + suffix).c_str(), Translate, kind, size, bits)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("hextile/" + suffix).c_str(), Hextile, kind, size, bits)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("pipeline/" + suffix).c_str(), Pipeline, kind, size, bits)
            ->Unit(benchmark::kMicrosecond);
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
