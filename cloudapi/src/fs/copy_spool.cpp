/*
 * Appends a stream of chunks to a uniquely named temporary file and gives its path away once every
 * expected byte has arrived. The file is created by the first accepted chunk, data is gathered in
 * memory between writes, and taking the spool flushes and closes the file. File work runs through
 * spawn_blocking while the spool's mutex is held, so chunks are handled one at a time and must
 * arrive in order. Failures end in a disabled state, and a file that is not handed over is removed
 * by a discard, after a failed flush or by the destructor.
 */
#include "fs/copy_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/logging.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "transfers/upload_task.h"

namespace qv {

namespace {

constexpr const char* kLogTarget = "cloudapi::fs::copy_spool";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes every byte; the failure text, or empty.
std::string write_all(int fd, const std::uint8_t* data, std::size_t len) {
  // write may take fewer bytes than asked, so data and len move on by n until nothing is left. A
  // call interrupted by a signal is repeated.
  while (len > 0) {
    const auto n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Closes and removes the file; a failed removal is ignored.
void drop_file(CopySpoolFile& file) {
  // The check lets this run after flush_and_close, which has closed the descriptor and set it to
  // -1.
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  std::error_code ec;
  std::filesystem::remove(file.path, ec);
}

struct Created {
  std::optional<CopySpoolFile> file;
  std::string failure;
};

Created create_spool_file(const std::filesystem::path& dir) {
  Created out;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    out.failure = ec.message();
    return out;
  }
  CopySpoolFile file;
  file.path = dir / new_uuid_text();
  // O_EXCL makes an existing name fail instead of writing into another file, and mode 0600 keeps
  // the content to the owner.
  file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0) {
    out.failure = errno_text(errno);
    return out;
  }
  file.buffer.reserve(kCopySpoolBufferBytes);
  out.file = std::move(file);
  return out;
}

// Adds the chunk behind the buffered bytes, writing the buffer out when it would overflow.
std::string append(CopySpoolFile& file, std::span<const std::uint8_t> chunk) {
  // With 3 MiB buffered, a 1 MiB chunk still fits exactly. A 2 MiB chunk would make 5 MiB, so the
  // 3 MiB are written out and the chunk starts the next buffer.
  if (file.buffer.size() + chunk.size() <= kCopySpoolBufferBytes) {
    file.buffer.insert(file.buffer.end(), chunk.begin(), chunk.end());
    return {};
  }
  if (auto failure = write_all(file.fd, file.buffer.data(), file.buffer.size()); !failure.empty()) return failure;
  file.buffer.clear();
  // A chunk as large as the buffer goes straight to the file, saving a copy. The order holds
  // because the older bytes were written just before.
  if (chunk.size() >= kCopySpoolBufferBytes) return write_all(file.fd, chunk.data(), chunk.size());
  file.buffer.insert(file.buffer.end(), chunk.begin(), chunk.end());
  return {};
}

// Writes the buffer out and closes the file (a failed close can mean lost bytes).
std::string flush_and_close(CopySpoolFile& file) {
  auto failure = write_all(file.fd, file.buffer.data(), file.buffer.size());
  file.buffer.clear();
  // Runs even after a failed write, so the descriptor is not leaked; the write's error then wins
  // over that of close.
  const int closed = ::close(file.fd);
  file.fd = -1;
  if (failure.empty() && closed != 0) failure = errno_text(errno);
  return failure;
}

}  // namespace

CopySpool::~CopySpool() {
  // The last holder let go without finishing the spool: its file is of no use to anyone.
  if (state.file) drop_file(*state.file);
}

CopySpoolHandle upload_task_spool(const UploadTask& task) { return task.copy_spool.get(); }

void set_upload_task_spool(UploadTask& task, CopySpoolHandle spool) { task.copy_spool.set(std::move(spool)); }

CopySpoolHandle take_upload_task_spool(UploadTask& task) {
  // Leaves null in the slot, so a later taker gets no spool.
  return task.copy_spool.write([](CopySpoolHandle& slot) { return std::exchange(slot, nullptr); });
}

boost::asio::awaitable<void> copy_spool_write_stream(UploadTask& task, std::span<const std::uint8_t> chunk,
                                                     std::uint64_t offset) {
  auto spool = upload_task_spool(task);
  if (!spool) co_return;
  auto permit = co_await spool->mutex.lock();
  auto& state = spool->state;
  if (state.disabled || chunk.empty() || state.written == spool->size) co_return;
  // written never passes size, so the subtraction cannot wrap. With size 10 and 6 bytes written, 5
  // bytes at offset 6 exceed the 4 left and discard the spool, as does a chunk that starts
  // anywhere but at 6.
  if (offset != state.written || chunk.size() > spool->size - state.written) {
    QV_LOG_WARN(kLogTarget, "copy spool: unexpected write at {} (pos {}, size {}), discarding spool", offset,
                state.written, spool->size);
    co_await copy_spool_discard(state);
    co_return;
  }
  if (!state.file) {
    auto create = [dir = spool->dir] { return create_spool_file(dir); };
    auto created = co_await spawn_blocking(std::move(create));
    if (!created.file) {
      QV_LOG_WARN(kLogTarget, "copy spool: create temp file under {} failed: {}, falling back to double download",
                  spool->dir.string(), created.failure);
      state.disabled = true;
      co_return;
    }
    state.file = std::move(created.file);
  }
  // Works on a pointer into state and on the caller's bytes. Both must last until the blocking
  // call ends: the mutex held here keeps the file in place, and the caller must keep the chunk
  // alive.
  auto write = [file = &*state.file, chunk] { return append(*file, chunk); };
  auto failure = co_await spawn_blocking(std::move(write));
  if (!failure.empty()) {
    QV_LOG_WARN(kLogTarget, "copy spool: write failed at {}: {}, falling back to double download", offset, failure);
    co_await copy_spool_discard(state);
    co_return;
  }
  // Counts accepted bytes, which may still sit in the buffer rather than in the file.
  state.written += chunk.size();
}

boost::asio::awaitable<std::optional<std::filesystem::path>> take_spooled_file(CopySpoolHandle spool) {
  if (!spool) co_return std::nullopt;
  auto permit = co_await spool->mutex.lock();
  auto& state = spool->state;
  if (state.disabled || state.written != spool->size) {
    co_await copy_spool_discard(state);
    co_return std::nullopt;
  }
  // Reached for a source of size zero, which never creates a file, and by a second take after a
  // hand-over, since written still equals size.
  if (!state.file) co_return std::nullopt;
  auto file = std::move(*state.file);
  // Emptying the slot moves ownership to the local file, so the spool's destructor cannot delete
  // the path that is returned.
  state.file.reset();
  auto finish = [&file] { return flush_and_close(file); };
  auto failure = co_await spawn_blocking(std::move(finish));
  if (!failure.empty()) {
    QV_LOG_WARN(kLogTarget, "copy spool: flush failed: {}, discarding spool", failure);
    auto remove = [&file] { drop_file(file); };
    co_await spawn_blocking(std::move(remove));
    state.disabled = true;
    co_return std::nullopt;
  }
  co_return file.path;
}

boost::asio::awaitable<void> copy_spool_discard(CopySpoolState& state) {
  // Set even when there is no file yet, so a spool discarded before its first chunk does not
  // create one later.
  state.disabled = true;
  if (!state.file) co_return;
  auto file = std::move(*state.file);
  state.file.reset();
  auto remove = [&file] { drop_file(file); };
  co_await spawn_blocking(std::move(remove));
}

boost::asio::awaitable<void> release_upload_task_spool(UploadTask& task) {
  // Once the spool is out of the task, new stream writes find none. A write already running holds
  // the mutex, and the lock below waits for it before the file goes.
  auto spool = take_upload_task_spool(task);
  if (!spool) co_return;
  auto permit = co_await spool->mutex.lock();
  co_await copy_spool_discard(spool->state);
}

}  // namespace qv
