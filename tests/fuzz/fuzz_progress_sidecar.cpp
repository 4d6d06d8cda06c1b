// The progress sidecar of a parallel download: the resume offsets it gives a plan.
#include "api/parallel_download.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// The input is read as a progress sidecar and matched against download plans for several sizes and
// thread counts. Where sidecar_resume_offsets returns offsets, there must be one per chunk, each
// at a flush step or at the chunk's end; a single match makes the input accepted. Seeds come from
// records made for real plans, so they carry consistent sizes and chunk counts.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The progress is capped at each chunk's length, so with 9 MiB done a chunk shorter than that is
// recorded as finished, not overfilled.
ParallelProgress record_of(const ParallelPlan& plan, std::uint64_t done_per_chunk) {
  ParallelProgress p;
  p.file_size = plan.file_size;
  p.chunk_size = plan.chunk_size;
  p.num_chunks = static_cast<std::uint8_t>(plan.n);
  for (std::uint64_t i = 0; i < plan.n; ++i) p.consumed.push_back(std::min(done_per_chunk, plan.len(i)));
  return p;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (auto [size, threads, done] : {std::tuple{64 * kMiB + 7, 4, 9 * kMiB}, std::tuple{1000 * kMiB, 16, 70 * kMiB},
                                     std::tuple{32 * kMiB, 2, 16 * kMiB}}) {
    const auto plan = parallel_download_plan(size, static_cast<std::uint8_t>(threads));
    // The plan is dereferenced unchecked, so a new seed needs a size and thread count for which
    // parallel_download_plan gives one.
    out.push_back(bytes_of(serialize_parallel_progress(record_of(*plan, done))));
  }
  return out;
}

Verdict run(Input input) {
  const std::string_view text = text_of(input);
  // The plans of the record's own size (so a matching record is reached) and of a fixed one.
  std::vector<std::uint64_t> sizes = {64 * kMiB + 7};
  if (auto p = parse_parallel_progress(text)) sizes.push_back(p->file_size);
  bool matched = false;
  for (std::uint64_t size : sizes) {
    for (std::uint8_t threads : {2, 4, 16, 255}) {
      const auto plan = parallel_download_plan(size, threads);
      if (!plan) continue;
      const auto offsets = sidecar_resume_offsets(text, *plan);
      if (!offsets) continue;
      matched = true;
      check(offsets->size() == plan->n, "resume offsets for another number of chunks");
      for (std::uint64_t i = 0; i < plan->n; ++i) {
        const std::uint64_t v = (*offsets)[i];
        // A finished chunk is exempt from the step rule because its length can be uneven: 64 MiB +
        // 7 bytes cannot be split into whole-MiB chunks only.
        check(v == plan->len(i) || (v < plan->len(i) && v % kParallelFlushStep == 0),
              "a resume offset that is neither a flush step nor the chunk's end");
      }
    }
  }
  return matched ? Verdict::Accepted : Verdict::Rejected;
}

const Register reg({"progress_sidecar", seeds,
                    [] {
                      auto words = text_dictionary();
                      // 67108871 is 64 MiB + 7, the fixed size tried in run.
                      words.insert(words.end(), {"\"version\"", "\"file_size\"", "\"chunk_size\"",
                                                 "\"num_chunks\"", "\"consumed\"", "4194304", "16777216",
                                                 "67108871"});
                      return words;
                    }(),
                    run, 3000});

}  // namespace
}  // namespace qv::fuzz
