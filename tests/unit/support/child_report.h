// What a started child reports about itself: the child copies one of its own /proc files
// (`cp /proc/self/status <fifo>`) into a FIFO the test holds. cp leaves the signal mask and
// dispositions as it found them; a shell would not do (dash clears its signal mask at start).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

namespace qv::test {

// A FIFO held open for reading and writing, so that a writer never waits and the end of one
// writer is no end of input.
class FifoReader {
 public:
  explicit FifoReader(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Reads until the text holds marker; gives up after 30 s without data, so that a child that
  // never writes fails the test instead of hanging it.
  std::string read_until(std::string_view marker) {
    std::string text;
    while (text.find(marker) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The standard signals (1-31) of a signal-set line ("SigBlk:", "SigIgn:") of a /proc status
// text; all ones when the line is missing. The C library ignores its two internal real-time
// signals in every child it spawns, so those are left out.
inline std::uint64_t standard_signals(const std::string& status, std::string_view key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16) & 0x7FFFFFFFull;
  }
  return ~0ull;
}

}  // namespace qv::test
