// The WebDAV engine's view of the virtual file system: every path is taken below the login's
// root, writing operations of read-only logins are refused, and every call goes to the
// file-system layer as the requester "WebDAV Client".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "entry/entry.h"
#include "fs/fs.h"

namespace qv::dav {

// The login of one request.
struct DavCredentials {
  std::string user_name;
  std::string root = "/";
  bool read_only = true;
  // Who holds the locks this login takes: one text per login whatever spelling of its user
  // name the client sent; empty: the user name.
  std::string principal;
};
inline const std::string& dav_principal(const DavCredentials& who) {
  return who.principal.empty() ? who.user_name : who.principal;
}

// The request path below "/dav" (percent-encoded, as received) as a list of decoded names.
// None for a malformed escape, bytes that are not UTF-8, a NUL, or a "." / ".." component
// (written plainly or encoded): such a path never reaches the file-system layer.
std::optional<std::vector<std::string>> dav_path_components(std::string_view encoded);

// The virtual path of the components below the login's root.
std::string dav_fs_path(const DavCredentials& who, const std::vector<std::string>& components);

// Whether name is that of a PUT body on its way to a sibling (".<target>.put~<n>"): listings
// leave such files out, also the ones a killed process left behind.
bool is_put_sibling(std::string_view name);

// The status the engine answers for an error of the program.
int dav_error_status(const AppError& error);

template <class T>
using DavTask = boost::asio::awaitable<Result<T>>;

class DavFs {
 public:
  explicit DavFs(VirtualFs& fs) : fs_(fs) {}

  DavTask<EntryHandle> metadata(const std::string& path);
  DavTask<std::vector<EntryHandle>> read_dir(const std::string& path);
  DavTask<void> create_dir(const DavCredentials& who, const std::string& path);
  DavTask<void> remove(const DavCredentials& who, const std::string& path);
  DavTask<void> rename(const DavCredentials& who, const std::string& from, const std::string& to);
  // Moves from over an existing to; the old target is restored when the move fails.
  DavTask<void> replace(const DavCredentials& who, const std::string& from, const std::string& to);
  // (used, total) of the cloud folder that holds the login's root.
  DavTask<std::pair<std::uint64_t, std::uint64_t>> quota(const DavCredentials& who);

  // An open file: reads at an offset, writes at an offset, close on drop of the handle.
  struct Opened {
    std::uint64_t fh = 0;
    EntryHandle entry;
  };
  DavTask<Opened> open_read(const std::string& path);
  // Creates the file; fails where the name is taken.
  DavTask<Opened> create_new(const DavCredentials& who, const std::string& path);
  // Creates the file, or opens the existing one for writing cut to length 0.
  DavTask<Opened> open_write(const DavCredentials& who, const std::string& path, bool& created);
  // Creates a new empty file beside path under a free hidden sibling name (see is_put_sibling),
  // which is set in sibling.
  DavTask<Opened> create_sibling(const DavCredentials& who, const std::string& path, std::string& sibling);
  DavTask<Bytes> read(const Opened& file, std::uint64_t offset, std::uint64_t length);
  DavTask<void> write(const Opened& file, std::uint64_t offset, Bytes data);
  // Flushes, queues the upload of a written file and removes the handle.
  DavTask<void> close(const Opened& file);

  VirtualFs& layer() { return fs_; }

 private:
  VirtualFs& fs_;
};

Requester dav_requester();

}  // namespace qv::dav
