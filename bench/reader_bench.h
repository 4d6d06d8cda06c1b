// Reads of one large cloud file through the file readers, shared by the read benchmarks: the
// file's content pattern, blocks read in a given order by a number of threads (each checked at
// both ends), and the loop that times them against a reference client in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "cache/disk_cache_store.h"
#include "cache/entry_reader.h"
#include "core/runtime.h"

namespace qv::bench {

inline constexpr std::uint64_t kReadSize = 1048576;
// The content repeats with this odd period, so that no two blocks look alike by alignment.
inline constexpr std::uint64_t kPeriod = 1048573;

inline std::uint64_t file_size() {
  const char* v = std::getenv("QV_BENCH_FILE_MIB");
  const std::uint64_t mib = v ? std::strtoull(v, nullptr, 10) : 1024;
  return std::max<std::uint64_t>(mib, 8) * 1048576;
}

inline char body_byte(std::uint64_t x) { return static_cast<char>('A' + (x % kPeriod) % 53); }

// Writes size bytes of the content pattern to path, the file a peer serves.
inline void write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> period(kPeriod);
  for (std::uint64_t i = 0; i < kPeriod; ++i) period[i] = body_byte(i);
  for (std::uint64_t at = 0; at < size; at += kPeriod) {
    out.write(period.data(), static_cast<std::streamsize>(std::min(kPeriod, size - at)));
  }
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

inline double mib_per_s(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1048576.0; }

inline std::vector<std::uint64_t> block_offsets(std::uint64_t size) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t off = 0; off < size; off += kReadSize) v.push_back(off);
  return v;
}

// Reads the blocks at `offsets` of `file` (`size` bytes), shared out among `threads` threads.
inline bool read_blocks(Runtime& runtime, EntryReaderRegistry& registry, const EntryHandle& file, std::uint64_t size,
                        const std::vector<std::uint64_t>& offsets, int threads) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < offsets.size() && ok; i += threads) {
        const std::uint64_t off = offsets[i];
        const std::uint64_t len = std::min(kReadSize, size - off);
        PendingRead pending;
        auto now = registry.read_data_now(pending, std::nullopt, file, off, len, 1);
        Result<SharedParts> r = SharedParts{};
        if (!now) {
          r = fail(now.error());
        } else if (*now) {
          r = std::move(**now);
        } else {
          r = block_on(runtime, registry.finish_read(std::move(pending)));
        }
        if (!r || r->size() != len || r->parts.front().data()[0] != static_cast<std::uint8_t>(body_byte(off)) ||
            r->parts.back().data()[r->parts.back().size - 1] != static_cast<std::uint8_t>(body_byte(off + len - 1))) {
          ok = false;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return ok;
}

inline void report(benchmark::State& state, const char* what, double ours, double reference, const char* ref_name) {
  state.counters["MiBps"] = ours;
  state.counters[std::string(ref_name) + "_MiBps"] = reference;
  state.counters["ratio"] = ours / reference;
  std::printf("%s: %.0f MiB/s, %s %.0f MiB/s, ratio %.2f\n", what, ours, ref_name, reference, ours / reference);
}

// Each iteration reads the whole file through fresh readers, in order by one thread or shuffled
// by four, then times `reference_secs` (the client fetching the same file; <= 0 when it failed).
inline void run_reads_against(benchmark::State& state, Runtime& runtime, const EntryHandle& file, std::uint64_t size,
                              bool random, const std::function<double()>& reference_secs, const char* ref_name) {
  install_disk_cache_store(nullptr);
  double ours = 0, theirs = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto registry = std::make_shared<EntryReaderRegistry>();
    auto offsets = block_offsets(size);
    if (random) std::shuffle(offsets.begin(), offsets.end(), std::mt19937_64(7));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = read_blocks(runtime, *registry, file, size, offsets, random ? 4 : 1);
    const double secs = seconds_since(start);
    for (auto& [path, reader] : registry->snapshot()) quit_entry_reader(*reader);
    if (!ok) {
      state.SkipWithError("a read failed");
      return;
    }
    state.SetIterationTime(secs);
    const double reference = reference_secs();
    if (reference <= 0) {
      state.SkipWithError((std::string(ref_name) + " failed").c_str());
      return;
    }
    ours += secs;
    theirs += reference;
    bytes += size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  report(state, random ? "4 random readers" : "sequential read", mib_per_s(bytes, ours), mib_per_s(bytes, theirs),
         ref_name);
}

// The provider's own reads of state.range(0) MiB each, one after another and without the
// readers (what one connection gives), then `reference_secs` for the client.
inline void run_provider_reads_against(benchmark::State& state, Runtime& runtime, const CloudStorageApi& api,
                                       const EntryHandle& file, std::uint64_t size,
                                       const std::function<double()>& reference_secs, const char* ref_name) {
  const std::uint64_t piece = static_cast<std::uint64_t>(state.range(0)) * 1048576;
  double ours = 0, theirs = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t off = 0; off < size; off += piece) {
      auto r = block_on(runtime, api.read(file, 0, off, std::min(piece, size - off)));
      if (!r || r->empty() || (*r)[0] != static_cast<std::uint8_t>(body_byte(off))) {
        state.SkipWithError("a provider read failed");
        return;
      }
    }
    const double secs = seconds_since(start);
    state.SetIterationTime(secs);
    const double reference = reference_secs();
    if (reference <= 0) {
      state.SkipWithError((std::string(ref_name) + " failed").c_str());
      return;
    }
    ours += secs;
    theirs += reference;
    bytes += size;
  }
  const double a = mib_per_s(bytes, ours), b = mib_per_s(bytes, theirs);
  state.counters["MiBps"] = a;
  state.counters["ratio"] = a / b;
  std::printf("provider reads of %llu MiB: %.0f MiB/s, %s %.0f MiB/s, ratio %.2f\n",
              static_cast<unsigned long long>(state.range(0)), a, ref_name, b, a / b);
}

}  // namespace qv::bench
