/*
 * Joins and splits slash-separated paths as plain text, without resolving "." or ".." or asking a
 * server.
 */
#include "api/remote_path.h"

namespace qv {

namespace {

// Appended, not concatenated: GCC 12 misjudges `"/" + std::string` at -O2.
std::string slash_join(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append(1, '/').append(name);
  return out;
}

}  // namespace

std::string join_remote_path(std::string_view root_path, std::string_view id) {
  // Under "/" the id comes back untouched, so its leading slashes, if any, are kept.
  if (root_path == "/") return std::string(id);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  return slash_join(root_path, id);
}

std::string remote_child_id(std::string_view parent, std::string_view name) { return slash_join(parent, name); }

// "/a/b/" gives "/a" and "/a" gives "/"; "/" itself is stripped to nothing and gives ".".
std::string remote_parent_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string remote_parent_id(std::string_view id) {
  while (!id.empty() && (id.back() == '/' || id.back() == '\\')) id.remove_suffix(1);
  const auto sep = id.find_last_of("/\\");
  if (sep == std::string_view::npos) return "/";
  std::string_view parent = id.substr(0, sep);
  while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) parent.remove_suffix(1);
  // For "/a" the part before the separator is empty and becomes "/"; "a\b\" gives "a".
  return parent.empty() ? "/" : std::string(parent);
}

}  // namespace qv
