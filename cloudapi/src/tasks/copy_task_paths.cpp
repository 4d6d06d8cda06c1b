/*
 * Path arithmetic on plain text: nothing here touches a file system or keeps state between calls.
 * copy_item_destination gets the source's parent from copy_task_base, cuts that prefix off the
 * item's path and passes the remainder to join_task_path, swapping the first component when an
 * override applies. The two candidate functions just format the number they are given, so the
 * caller does the counting.
 */
#include "tasks/copy_task_paths.h"

#include <fmt/format.h>

namespace qv {

namespace {

// Stops at one character, so "/" survives and an empty path stays empty. The result is a view into
// the caller's text.
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string_view last_path_component(std::string_view path) {
  path = trim_trailing_slashes(path);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_task_path(std::string_view folder, std::string_view name) {
  folder = trim_trailing_slashes(folder);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return std::string(folder);
  if (folder.empty() || folder.back() == '/') return std::string(folder) + std::string(name);
  return fmt::format("{}/{}", folder, name);
}

std::optional<std::string> copy_task_base(std::string_view source_path) {
  source_path = trim_trailing_slashes(source_path);
  const auto slash = source_path.rfind('/');
  // Tested after trimming, so "//" counts as the root too. A path without any slash has no base
  // either.
  if (slash == std::string_view::npos || source_path == "/") return std::nullopt;
  return slash == 0 ? std::string("/") : std::string(source_path.substr(0, slash));
}

std::optional<std::string> copy_item_destination(std::string_view source_path, std::string_view dst_path,
                                                 const std::optional<std::string>& root_name_override,
                                                 std::string_view item_path, bool item_is_dir) {
  auto base = copy_task_base(source_path);
  if (!base) return std::nullopt;
  item_path = trim_trailing_slashes(item_path);
  std::string_view rest;
  if (*base == "/") {
    if (!item_path.starts_with('/') || item_path.size() < 2) return std::nullopt;
    rest = item_path.substr(1);
  } else {
    // The separator test keeps base "/data" from matching "/database/x"; the size test before it
    // rejects the base itself and keeps the index in range.
    if (!item_path.starts_with(*base) || item_path.size() <= base->size() + 1 || item_path[base->size()] != '/') {
      return std::nullopt;
    }
    rest = item_path.substr(base->size() + 1);
  }
  if (item_is_dir && root_name_override) {
    const std::string_view own = last_path_component(source_path);
    const auto slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    // With source "/data/photos", override "pics" and folder "/data/photos/2024", rest is
    // "photos/2024" and tail "/2024", giving "pics/2024" under dst_path.
    if (first == own) {
      const std::string tail = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
      return join_task_path(dst_path, *root_name_override + tail);
    }
  }
  return join_task_path(dst_path, rest);
}

std::string renamed_file_candidate(std::string_view name, std::uint32_t n) {
  const auto dot = name.rfind('.');
  // "archive.tar.gz" with n = 2 passes this test and becomes "archive.tar(2).gz"; ".env" stays
  // whole as ".env(2)".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    // No extension, a dot-file, or a name ending in a dot (its empty extension is dropped with
    // the dot).
    const std::string_view stem = (dot != std::string_view::npos && dot != 0) ? name.substr(0, dot) : name;
    return fmt::format("{}({})", stem, n);
  }
  return fmt::format("{}({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

std::string renamed_folder_candidate(std::string_view name, std::uint32_t n) { return fmt::format("{}({})", name, n); }

}  // namespace qv
