// The copy spool of a cross-account copy: while the content hash is computed by streaming the
// source, every chunk is also appended to a local file, so that the upload can read that file
// instead of downloading the source a second time. Any irregularity (a gap, a repeated range,
// more bytes than expected, a failed write) discards the spool quietly; the upload then reads
// the source again. Nothing here fails for its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channels.h"

namespace qv {

class UploadTask;

// Bytes gathered before one write to the spool file.
inline constexpr std::size_t kCopySpoolBufferBytes = 4 * 1024 * 1024;

struct CopySpoolFile {
  std::filesystem::path path;
  int fd = -1;
  std::vector<std::uint8_t> buffer;  // written, not yet handed to the file
};

struct CopySpoolState {
  // Absent until the first accepted write, and again after a discard or a hand-over.
  std::optional<CopySpoolFile> file;
  // Bytes accepted so far; the next chunk must start here.
  std::uint64_t written = 0;
  // Set once the spool was discarded or its file could not be created; later writes are ignored.
  bool disabled = false;
};

class CopySpool {
 public:
  CopySpool(std::filesystem::path dir, std::uint64_t size) : dir(std::move(dir)), size(size) {}
  ~CopySpool();
  CopySpool(const CopySpool&) = delete;
  CopySpool& operator=(const CopySpool&) = delete;

  // Folder of the spool file (created on the first write).
  const std::filesystem::path dir;
  // The source's size: the spool is complete when this many bytes were written.
  const std::uint64_t size;
  // Guards state for the whole of every operation on it.
  AsyncMutex mutex;
  CopySpoolState state;
};
using CopySpoolHandle = std::shared_ptr<CopySpool>;

// The spool the task holds, or none.
CopySpoolHandle upload_task_spool(const UploadTask& task);
void set_upload_task_spool(UploadTask& task, CopySpoolHandle spool);
// Removes the spool from the task and returns it.
CopySpoolHandle take_upload_task_spool(UploadTask& task);

// Appends one streamed chunk that starts at offset in the source. A task without a spool, a
// discarded or complete spool and an empty chunk change nothing.
boost::asio::awaitable<void> copy_spool_write_stream(UploadTask& task, std::span<const std::uint8_t> chunk,
                                                     std::uint64_t offset);
// The path of the complete, flushed spool file, which then belongs to the caller; none when
// the spool is incomplete or was discarded (a partial file is removed).
boost::asio::awaitable<std::optional<std::filesystem::path>> take_spooled_file(CopySpoolHandle spool);
// Disables the spool and removes its file without writing what is still buffered. The caller
// holds the spool's mutex.
boost::asio::awaitable<void> copy_spool_discard(CopySpoolState& state);
// Takes the spool out of the task and discards it (cancel, release, deleted temporary files).
boost::asio::awaitable<void> release_upload_task_spool(UploadTask& task);

}  // namespace qv
