// The file-buffer disk cache file: its 64-byte header and the range table after the data.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "cache/file_buffer_disk_cache.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// Each input is copied into an in-memory file, its range table is read back through
// read_cache_file_ranges, and the result is compared with records decoded straight from the input
// bytes. Seeds lay out an encoded header, size fill bytes and then one record per range. A table
// may come back only if the header decodes and carries the expected file size; one such table
// makes the input accepted. All runs share one descriptor, so a run has to empty it before
// writing.
Bytes cache_file(std::uint64_t size, std::uint8_t fill, const std::vector<CacheRange>& ranges) {
  const auto header = encode_cache_header(size, static_cast<std::uint32_t>(ranges.size()));
  Bytes out(header.size() + size, fill);
  std::copy(header.begin(), header.end(), out.begin());
  for (const auto& r : ranges) {
    const auto rec = encode_cache_range(r);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

std::vector<Bytes> seeds() {
  return {cache_file(10, 'a', {{0, 10}}), cache_file(0, 0, {}), cache_file(40, 0xFF, {{0, 4}, {6, 10}, {30, 40}}),
          cache_file(3, 'b', {{0, 1}, {2, 3}})};
}

// One descriptor for the whole run, rewritten for each input.
int cache_fd() {
  static const int fd = ::memfd_create("fuzz-cache-file", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create failed");
  return fd;
}

Verdict run(Input input) {
  const int fd = cache_fd();
  // Without this, the tail of a longer earlier input would remain after the new bytes.
  check(::ftruncate(fd, 0) == 0, "ftruncate failed");
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::pwrite(fd, input.data() + done, input.size() - done, static_cast<off_t>(done));
    check(n > 0, "pwrite failed");
    done += static_cast<std::size_t>(n);
  }
  const auto header = decode_cache_header(input.data(), input.size());
  bool accepted = false;
  // If the header does not decode, 0 and 10 are tried, and the header check below demands that
  // both be refused.
  for (std::uint64_t expected : {header ? header->file_size : 0, std::uint64_t{10}}) {
    const auto ranges = read_cache_file_ranges(fd, expected);
    if (!ranges) continue;
    check(header && header->file_size == expected, "a table read from a file whose header does not match");
    accepted = true;
    check(ranges->size() <= header->range_count, "more ranges than the header counts");
    // The min stops the unsigned subtraction from wrapping when the input ends before the data
    // does: with a 64-byte header, expected 10 and 70 input bytes, 70 - 70 leaves no room for a
    // record.
    const std::uint64_t table = input.size() - std::min<std::uint64_t>(input.size(), kCacheHeaderSize + expected);
    check(ranges->size() <= table / kCacheRangeRecordSize, "more ranges than the file holds");
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const std::size_t at = kCacheHeaderSize + expected + i * kCacheRangeRecordSize;
      check((*ranges)[i] == decode_cache_range(input.data() + at), "a range not as stored");
    }
  }
  return accepted ? Verdict::Accepted : Verdict::Rejected;
}

const Register reg({"cache_file", seeds, {"QVFCACHE", std::string("\x02\x00\x00\x00", 4)}, run, 4000});

}  // namespace
}  // namespace qv::fuzz
