// Path helpers shared by the directory-cache sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "entry/entry.h"

namespace qv::dir_cache_detail {

// The key and database form of a folder path ("/a/b", "/" for the root).
inline std::string key_of(std::string_view path) { return path_key(path); }

// True when key lies at or below prefix, component by component (both in key form).
inline bool key_at_or_below(std::string_view key, std::string_view prefix) {
  if (prefix == "/") return !key.empty() && key.front() == '/';
  if (key.size() < prefix.size() || key.substr(0, prefix.size()) != prefix) return false;
  return key.size() == prefix.size() || key[prefix.size()] == '/';
}

// Joins texts with append (GCC 12 warns falsely about operator+ on temporaries).
inline std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a);
  out.append(b);
  out.append(c);
  return out;
}

// Bounds of the paths strictly below a folder (key form): lo < path < hi selects them by
// byte comparison, so "%" and "_" in names have no special meaning.
inline std::pair<std::string, std::string> below_range(std::string_view prefix) {
  if (prefix == "/") return {"/", "0"};
  return {concat(prefix, "/"), concat(prefix, "0")};
}

// The key with the prefix old_prefix replaced by new_prefix (key at or below old_prefix).
inline std::string rebase_key(std::string_view key, std::string_view old_prefix,
                              std::string_view new_prefix) {
  std::string_view rest = key.substr(old_prefix == "/" ? 0 : old_prefix.size());
  if (rest.empty() || rest == "/") return std::string(new_prefix);
  if (new_prefix == "/") return std::string(rest);
  return concat(new_prefix, rest);
}

// The prefix a path-like id gives the ids below it ("/d/a" and WebDAV's "/d/a/" give "/d/a/");
// none for an empty id or "/", whose prefix every absolute id would share.
inline std::optional<std::string> descendant_id_prefix(std::string_view id) {
  if (id.empty() || id == "/") return std::nullopt;
  return id.back() == '/' ? std::string(id) : concat(id, "/");
}

inline std::string join_key(std::string_view parent, std::string_view name) {
  if (parent == "/") return concat("/", name);
  return concat(parent, "/", name);
}

}  // namespace qv::dir_cache_detail
