// Writes task files in the format of earlier versions ("quorvalent.db"), for tests of the
// reader and as fuzz seeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

class LegacyWriter {
 public:
  LegacyWriter& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  LegacyWriter& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  LegacyWriter& u8(std::uint8_t v) {
    out.push_back(v);
    return *this;
  }
  LegacyWriter& bytes(const std::vector<std::uint8_t>& b) {
    u64(b.size());
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  LegacyWriter& text(const std::string& s) { return bytes(std::vector<std::uint8_t>(s.begin(), s.end())); }
  LegacyWriter& opt_text(const std::optional<std::string>& s) {
    if (!s) return u8(0);
    u8(1);
    return text(*s);
  }
  std::vector<std::uint8_t> out;
};

// One task: type index, SourcePath source, folder, name, size, no texts, the ranges, a User
// operator when given.
inline std::vector<std::uint8_t> legacy_task(std::uint32_t type, const std::string& source, const std::string& dest,
                                             const std::string& name, std::uint64_t size,
                                             std::optional<std::string> copy_task = std::nullopt) {
  LegacyWriter w;
  w.u32(type).u32(0).text(source).text(dest).text(name).u64(size).opt_text(std::nullopt).opt_text("resume")
      .opt_text(std::nullopt);
  w.u8(1).u64(1).u64(0).u64(size ? size - 1 : 0);
  if (copy_task) {
    w.u8(1).u32(0).text(*copy_task);
  } else {
    w.u8(0);
  }
  return w.out;
}

// The whole file: the task map, then an empty list map.
inline std::vector<std::uint8_t> legacy_file(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& tasks) {
  LegacyWriter w;
  w.u64(tasks.size());
  for (const auto& [k, v] : tasks) w.text(k).bytes(v);
  w.u64(0);
  return w.out;
}

}  // namespace qv::test
