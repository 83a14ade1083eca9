#pragma once
// The yardstick of every figure: a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qvbench {

inline void Memcpy(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> source(bytes, 0x5A);
  std::vector<uint8_t> target(bytes, 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace qvbench
