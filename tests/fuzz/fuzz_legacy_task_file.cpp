// The task file of earlier versions: a compact binary map of encoded tasks, each decoded on
// its own; a damaged task must be rejected, never read past its bytes.
#include "../unit/support/legacy_task_file.h"
#include "fuzzer.h"
#include "store/transfer_tasks_db.h"

namespace qv::fuzz {
namespace {

std::vector<Bytes> seeds() {
  using test::legacy_file;
  using test::legacy_task;
  return {legacy_file({{"/C(a)/d/x.txt", legacy_task(0, "/tmp/t1", "/C(a)/d", "x.txt", 10)}}),
          legacy_file({{"k1", legacy_task(1, "/C(a)/s", "/C(b)", "s", 0, "copy-1")},
                       {"k2", legacy_task(2, "grpc", "/C(b)", "r", 5)}}),
          legacy_file({})};
}

Verdict run(Input input) {
  auto map = read_legacy_task_file(input);
  if (!map) return Verdict::Rejected;
  std::size_t total = 0;
  for (const auto& [key, value] : *map) {
    total += key.size() + value.size();
    auto task = read_legacy_upload_task(value);
    if (!task) continue;
    // A decoded record's texts come from its own bytes.
    check(task->second.dest_path.size() + task->second.filename.size() <= value.size(),
          "a legacy task holds more text than its bytes");
  }
  check(total <= input.size(), "the legacy map holds more bytes than the file");
  return Verdict::Accepted;
}

const Register reg({"legacy_task_file", seeds, {"\x01", "\x02", "\x03", "\xff\xff\xff\xff\xff\xff\xff\x7f"}, run, 4000});

}  // namespace
}  // namespace qv::fuzz
