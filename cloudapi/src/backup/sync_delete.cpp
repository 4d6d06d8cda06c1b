/*
 * Works out from names and paths alone what may be removed from a backup destination and where an
 * old version goes; it touches no storage itself. Removal candidates are the destination names
 * missing from a source listing that first has to prove itself. A version target is built by
 * normalising the item's path, splitting it into parent and name, and asking for a free name in
 * the history folder.
 */
#include "backup/sync_delete.h"

#include <algorithm>
#include <unordered_set>

#include "backup/backup_records.h"
#include "backup/filename_rules.h"

namespace qv::backup {

namespace {

// An upload's temporary file, or the progress record the local-folder provider keeps next to
// it: removing either would break the upload that owns it.
bool is_unfinished_copy(std::string_view name) {
  // The progress suffix comes off first, so "a.bin.vrlntmp.progress" is judged as "a.bin.vrlntmp"
  // and kept, while "notes.progress" becomes "notes" and counts as an ordinary file.
  constexpr std::string_view kProgress = ".progress";
  if (name.size() > kProgress.size() && name.ends_with(kProgress)) {
    name.remove_suffix(kProgress.size());
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return ext == "vrlntmp";
}

}  // namespace

std::vector<std::string> sync_delete_candidates(const SourceListing& source,
                                                std::string_view walk_id,
                                                const std::vector<std::string>& dest_names) {
  std::vector<std::string> out;
  // Two empty walk ids would compare equal, so an empty one is refused outright. An empty listing
  // would turn every ordinary destination child into a candidate.
  if (!source.fresh || !source.complete || source.walk_id != walk_id || walk_id.empty() ||
      source.names.empty()) {
    return out;
  }
  const std::unordered_set<std::string_view> present(source.names.begin(), source.names.end());
  for (const std::string& name : dest_names) {
    if (name.empty() || name == kHistoryFolder || is_unfinished_copy(name)) continue;
    if (!present.contains(name)) out.push_back(name);
  }
  return out;
}

std::optional<std::string> normalise_notice_path(std::string_view path) {
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) return std::nullopt;
  std::string out;
  for (std::string_view part : path_components(path)) {
    if (part == "..") return std::nullopt;
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<VersionTarget> version_target(std::string_view item,
                                            std::chrono::system_clock::time_point now,
                                            const std::function<bool(const std::string&)>& taken) {
  const auto norm = normalise_notice_path(item);
  if (!norm || *norm == "/") return std::nullopt;
  const std::size_t cut = norm->rfind('/');
  // For "/a.txt" the cut is 0 and the parent must be spelled "/", as the substring would be empty;
  // "/docs/a.txt" cuts at 5 into "/docs" and "a.txt".
  const std::string parent = cut == 0 ? "/" : norm->substr(0, cut);
  const std::string name = norm->substr(cut + 1);
  VersionTarget t;
  t.folder = history_folder(parent, name);
  // An empty taken function counts every name as free.
  const auto version = version_name(name, now, [&](const std::string& n) {
    return taken && taken(t.folder + "/" + n);
  });
  if (!version) return std::nullopt;
  t.path = t.folder + "/" + *version;
  return t;
}

}  // namespace qv::backup
