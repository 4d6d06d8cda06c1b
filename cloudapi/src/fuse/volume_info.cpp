/*
 * Helps answer statfs for a volume: one function picks the folder to ask about, the other turns a
 * space reply into block counts.
 */
#include "fuse/volume_info.h"

#include <algorithm>

#include "entry/entry.h"

namespace qv {

namespace {
constexpr unsigned long kBlockSize = 4096;
}  // namespace

std::string key_folder(std::string_view source_path) {
  const std::vector<std::string_view> parts = path_components(source_path);
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < 1; ++i) {
    out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string("/") : out;
}

struct statvfs statvfs_from_space(const SpaceInfo& space) {
  struct statvfs sv {};
  sv.f_bsize = kBlockSize;
  sv.f_frsize = kBlockSize;
  // Clamped before the cast, as a negative figure would become a huge unsigned one. Division
  // rounds down: 10000 bytes are 2 blocks.
  sv.f_blocks = static_cast<fsblkcnt_t>(std::max<std::int64_t>(space.total, 0)) / kBlockSize;
  sv.f_bfree = static_cast<fsblkcnt_t>(std::max<std::int64_t>(space.free, 0)) / kBlockSize;
  sv.f_bavail = sv.f_bfree;
  sv.f_namemax = 255;
  return sv;
}

}  // namespace qv
