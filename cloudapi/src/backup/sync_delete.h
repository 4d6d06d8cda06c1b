// Which destination items a walk may remove, and where a removed item's version goes.
//
// A backup is often the only second copy, so removal needs proof: a listing of the source
// folder taken by this same walk and read to its end. A cached, partial or foreign listing
// removes nothing, and the history folder and unfinished copies are never candidates.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::backup {

// The children of one source folder as one walk listed them.
struct SourceListing {
  std::string walk_id;    // the walk that listed the folder
  bool fresh = false;     // read from the source itself, not from a cache
  bool complete = false;  // the listing ran to its end without an error
  std::vector<std::string> names;
};

// Names of destination children (listing order kept) that have no counterpart by exact name
// among the source's children. Empty whenever the listing is not a fresh, complete one of
// walk_id, and for a source folder without children.
std::vector<std::string> sync_delete_candidates(const SourceListing& source,
                                                std::string_view walk_id,
                                                const std::vector<std::string>& dest_names);

// A change notice's path in a canonical form: absolute, single "/" separators, no "." parts.
// None for a relative path or one with a ".." component: such a notice could name a place
// outside the backup it is routed to.
std::optional<std::string> normalise_notice_path(std::string_view path);

// Where KeepVersion moves item (a path with a parent and a name): its history folder and the
// version name, the first free one from now on as taken(full path) reports; none when no
// name is free.
struct VersionTarget {
  std::string folder;
  std::string path;
};
std::optional<VersionTarget> version_target(std::string_view item,
                                            std::chrono::system_clock::time_point now,
                                            const std::function<bool(const std::string&)>& taken);

}  // namespace qv::backup
