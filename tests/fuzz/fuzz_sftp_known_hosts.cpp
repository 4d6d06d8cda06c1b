// The SFTP known-hosts file: one line "[host]:port type base64" per server.
#include "api/sftp/sftp_session.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

constexpr std::string_view kLabel = "[127.0.0.1]:2222";

std::vector<Bytes> seeds() {
  return {bytes_of("[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKR6tbYL9z51YCPB57epftFo7Q02F88KJT7TiZhWXy99\n"),
          bytes_of("[127.0.0.1]:22 ssh-rsa AAAA\n[127.0.0.1]:2222 ecdsa-sha2-nistp256 AAAAE2\n[::1]:22 ssh-ed25519 A"),
          bytes_of("[127.0.0.1]:22222 ssh-ed25519 B\n\n[127.0.0.1]:2222 ssh-ed25519 C")};
}

Verdict run(Input input) {
  const std::string text(text_of(input));
  const auto found = sftp::find_known_host(text, kLabel);
  if (!found) {
    // A key recorded for a server the file did not know is the one found afterwards.
    const sftp::KnownHostKey key{"ssh-ed25519", "AAAAfuzz"};
    check(sftp::find_known_host(sftp::with_known_host(text, kLabel, key), kLabel) == key,
          "a recorded host key is not found again");
    return Verdict::Rejected;
  }
  // Appending never changes what an earlier line says.
  check(sftp::find_known_host(sftp::with_known_host(text, kLabel, {"t", "b"}), kLabel) == found,
        "an appended line hides the first one");
  return Verdict::Accepted;
}

const Register reg({"sftp_known_hosts", seeds,
                    {"[127.0.0.1]:2222", "[127.0.0.1]:22", " ", "\n", "\r\n", "ssh-ed25519", "ssh-rsa"}, run, 4000});

}  // namespace
}  // namespace qv::fuzz
