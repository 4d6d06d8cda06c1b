// Our FTP client (RFC 959, FEAT of RFC 2389, REST of RFC 3659) on Asio: one control connection,
// binary type, passive data connections only, opened to the control connection's peer (the
// address in a PASV reply is ignored, so a server cannot point data at a third host). With TLS
// asked for, the control connection is secured with AUTH TLS before USER and data with PBSZ 0
// and PROT P; a server that refuses is refused, never used in clear. Every step is bounded:
// connect, each reply and each data read or write have their own limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "registry/login_records.h"

namespace qv::ftp {

struct Limits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds reply{30'000};
  // Longest wait for one read or write of a data connection.
  std::chrono::milliseconds data{60'000};
};
// The limits of new connections (tests shorten them).
Limits default_limits();
void set_default_limits(Limits limits);

// The server certificate an account accepts when the system's trust store does not vouch for
// it: the SHA-256 of the first certificate seen (at login), shared by every connection of the
// account; a different certificate later is refused.
class CertificatePin {
 public:
  std::optional<std::string> fingerprint() const;
  // Accepts `seen` when nothing is pinned yet (and pins it) or when it equals the pin.
  bool accept(const std::string& seen);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> pinned_;
};

struct Reply {
  int code = 0;
  // Every line of the reply, joined by "\n", the code included.
  std::string text;
};

// A command or transfer failure: the reply or the I/O error as text.
struct ClientError {
  std::string text;
};
template <class T>
using ClientResult = std::expected<T, ClientError>;

class DataConnection;

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP connection to host:port and the 220 greeting; with `tls`, AUTH TLS and the handshake
  // (verified by the trust store for `host`, else held to `pin`).
  static boost::asio::awaitable<ClientResult<std::unique_ptr<Connection>>> connect(
      std::string host, std::uint16_t port, bool tls, std::shared_ptr<CertificatePin> pin, Limits limits);

  // USER, PASS when asked (331), then 230; with TLS first PBSZ 0 and PROT P after login.
  boost::asio::awaitable<ClientResult<void>> login(std::string_view user, std::string_view password);
  // Sends one command and reads its reply; a reply with another code than `accept` (or `also`) fails.
  boost::asio::awaitable<ClientResult<Reply>> command(std::string_view line, int accept, int also = 0);
  // FEAT: feature names (upper case) to their parameter text.
  boost::asio::awaitable<ClientResult<std::map<std::string, std::string>>> features();
  // LIST of the current directory: its non-empty lines.
  boost::asio::awaitable<ClientResult<std::vector<std::string>>> list();
  // PASV, then the command (RETR, STOR) answered 125 or 150: the open data connection.
  boost::asio::awaitable<ClientResult<std::unique_ptr<DataConnection>>> transfer(std::string_view line);
  // After a data connection closed: the transfer-complete reply, 226 or 250.
  boost::asio::awaitable<ClientResult<Reply>> finish_transfer();
  // ABOR after a transfer left before its end; true when the connection can be used again.
  boost::asio::awaitable<bool> abort_transfer();

  bool secured() const;
  const std::string& peer_address() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class DataConnection;
};

class DataConnection {
 public:
  ~DataConnection();
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;
  // Some bytes into [data, data+size); 0 at the end of the data.
  boost::asio::awaitable<ClientResult<std::size_t>> read_some(std::uint8_t* data, std::size_t size);
  boost::asio::awaitable<ClientResult<void>> write_all(const std::uint8_t* data, std::size_t size);
  // Ends the data (TLS close_notify, then the socket's close).
  boost::asio::awaitable<void> close();

  struct Impl;
  explicit DataConnection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- reply texts (exposed for tests) ----

// The passive port of a 227 reply, (h1,h2,h3,h4,p1,p2); the host part is ignored.
std::optional<std::uint16_t> pasv_port(std::string_view reply_text);
// The features of a FEAT reply text.
std::map<std::string, std::string> parse_features(std::string_view reply_text);

}  // namespace qv::ftp
