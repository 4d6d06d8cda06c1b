// Subtree arithmetic on key-form paths (normalize_property_path), shared by the parts of the
// file-property store.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qv::fileprop_paths {

// Paths strictly below a key-form path: lo < path < hi.
inline std::pair<std::string, std::string> below_range(const std::string& key) {
  if (key == "/") return {"/", "0"};
  return {key + "/", key + "0"};
}

inline bool at_or_below(std::string_view key, std::string_view prefix) {
  if (prefix.empty()) return key.empty();
  if (prefix == "/") return !key.empty() && key.front() == '/';
  if (!key.starts_with(prefix)) return false;
  return key.size() == prefix.size() || key[prefix.size()] == '/';
}

// The key with old_prefix (which it is at or below) replaced by new_prefix.
inline std::string rebase(std::string_view key, std::string_view old_prefix, std::string_view new_prefix) {
  std::string rest(key.substr(old_prefix.size()));
  if (rest.empty()) return std::string(new_prefix);
  if (new_prefix == "/") return rest;
  return std::string(new_prefix) + rest;
}

}  // namespace qv::fileprop_paths
