// What a mounted volume asks of the file-system layer, in the layer's own terms: paths of the
// virtual file system and open-file handles of its fh_table. The callbacks of fuse_volume.cpp
// only translate between the kernel and these operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "core/error.h"
#include "entry/entry_read.h"
#include "fs/fs.h"
#include "fuse/file_info.h"

namespace qv {

// One child of a folder listing.
struct MountDirChild {
  std::string name;
  StatSource info;
};

// Open flags of a mount open, as the file-system layer stores them with a handle.
inline constexpr std::uint32_t kMountOpenRead = 0;
inline constexpr std::uint32_t kMountOpenReadWrite = 2;

class MountFs {
 public:
  template <class T>
  using Task = boost::asio::awaitable<Result<T>>;

  virtual ~MountFs() = default;

  virtual Task<StatSource> stat_path(std::string path) = 0;
  // Opens an existing file or folder; the handle is the layer's fh.
  virtual Task<std::uint64_t> open_path(std::string path, std::uint32_t flags, Requester who) = 0;
  // Creates an empty file and opens it for writing.
  virtual Task<std::uint64_t> create_file(std::string path, Requester who) = 0;
  virtual Task<void> mkdir(std::string path, Requester who) = 0;
  virtual Task<StatSource> stat_fh(std::uint64_t fh) = 0;
  // At most length bytes; fewer only at the end of the file.
  virtual Task<Bytes> read(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) = 0;
  // The read begun on the calling thread (a FUSE worker), answered there when no download is
  // needed; by default all of it is left to read().
  virtual EntryReadNow read_now(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) {
    return EntryReadNow{std::nullopt, shared_read(read(fh, offset, length))};
  }
  virtual Task<std::uint64_t> write(std::uint64_t fh, std::uint64_t offset, Bytes data) = 0;
  virtual Task<void> set_size(std::uint64_t fh, std::uint64_t size) = 0;
  // Pushes written content to the provider and queues its upload.
  virtual Task<void> flush(std::uint64_t fh) = 0;
  // Flushes a written file, queues its upload and drops the handle.
  virtual Task<void> close(std::uint64_t fh) = 0;
  // Children shown in mounts, in listing order.
  virtual Task<std::vector<MountDirChild>> list_dir(std::string path, bool check_expires) = 0;
  // Fails with AlreadyExists when `to` exists.
  virtual Task<void> rename(std::string from, std::string to, Requester who) = 0;
  // Moves `from` over the existing `to`: the old item steps aside first, is put back when the
  // move fails and deleted once the new one is in place.
  virtual Task<void> replace(std::string from, std::string to, Requester who) = 0;
  virtual Task<void> remove(std::string path, Requester who) = 0;
  // Space of the account that holds the folder.
  virtual Task<SpaceInfo> space(std::string folder) = 0;
  // Mode, owner and times the kernel sets (chmod, chown, utimens), kept in the property store.
  virtual Task<void> set_properties(std::string path, FilePermissions changes) = 0;
};

}  // namespace qv
