// Paths of the network-protocol providers (FTP, SFTP, SMB): an entry's id is its path below the
// account's root, and the remote path is the root joined with that id.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `root_path` joined with an id: the id itself under "/", else the root without trailing
// "/", one "/", and the id without leading "/".
std::string join_remote_path(std::string_view root_path, std::string_view id);
// The id of the child `name` of the folder with id `parent`: the parent without trailing "/",
// one "/", and the name.
std::string remote_child_id(std::string_view parent, std::string_view name);
// The folder of a remote path (trailing "/" ignored): "/" for a name right below "/", "." for
// a path without any "/".
std::string remote_parent_path(std::string_view path);
// The parent of an id ("/" and "\\" separate, trailing ones ignored); "/" when there is none.
std::string remote_parent_id(std::string_view id);

}  // namespace qv
