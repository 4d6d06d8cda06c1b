// The progress sidecar of a local-folder upload filled front to back: the record and the
// written prefix it gives.
#include "api/localfs/apilocalfile.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// The input is parsed as a progress record, which must survive being written and parsed again. The
// record is then asked for its written prefix at several file sizes, and a prefix it gives may
// never exceed the size asked about.
std::vector<Bytes> seeds() {
  ParallelProgress one;
  one.file_size = 1000;
  one.chunk_size = 1000;
  one.num_chunks = 1;
  one.consumed = {400};
  ParallelProgress three;
  three.file_size = 100;
  three.chunk_size = 33;
  three.num_chunks = 3;
  // The middle chunk claims 40 bytes although chunk_size is 33, so one seed starts out with an
  // overfilled chunk.
  three.consumed = {33, 40, 2};
  return {bytes_of(serialize_parallel_progress(one)), bytes_of(serialize_parallel_progress(three)),
          bytes_of("[1, 18446744073709551615, 18446744073709551615, 1, [0]]")};
}

Verdict run(Input input) {
  auto progress = parse_parallel_progress(text_of(input));
  if (!progress) return Verdict::Rejected;
  auto back = parse_parallel_progress(serialize_parallel_progress(*progress));
  check(back && *back == *progress, "a sidecar does not read back the same");
  const std::uint64_t size = progress->file_size;
  // The sizes are unsigned and wrap: a record of size 0 also tries the largest 64-bit value, and
  // one of that largest size tries 0.
  for (std::uint64_t file_size : {size, size + 1, size - 1, std::uint64_t{0}}) {
    const auto prefix = progress_written_prefix(*progress, file_size);
    check(!prefix || *prefix <= file_size, "a written prefix beyond the file");
  }
  return Verdict::Accepted;
}

const Register reg({"upload_sidecar", seeds,
                    [] {
                      auto words = text_dictionary();
                      words.insert(words.end(), {"\"version\"", "\"file_size\"", "\"chunk_size\"",
                                                 "\"num_chunks\"", "\"consumed\""});
                      return words;
                    }(),
                    run, 4000});

}  // namespace
}  // namespace qv::fuzz
