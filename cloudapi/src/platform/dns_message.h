// DNS messages as multicast DNS uses them: queries built for the browser, and the records of
// a response read defensively (every length checked against the datagram, name compression
// only ever pointing backwards, names no longer than the protocol allows).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::dns {

using Wire = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast reply; of a record's, flushes caches.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;

struct Question {
  std::string name;  // dotted, with the final "."
  std::uint16_t type = 0;
};

struct Record {
  std::string name;  // dotted, with the final "."
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;  // without the cache-flush bit
  std::uint32_t ttl = 0;
  std::string target;                // PTR, SRV
  std::uint16_t port = 0;            // SRV
  std::vector<std::string> strings;  // TXT, empty strings left out
  std::string address;               // A (dotted) or AAAA, as text
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  // Answers, then authority and additional records, in the order they came.
  std::vector<Record> records;
  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// Appends a name in wire form (no compression). Refused: an empty label inside the name, a
// label over 63 bytes, a name over 255.
Result<void> append_name(Wire& out, std::string_view name);
void append_u16(Wire& out, std::uint16_t v);
void append_u32(Wire& out, std::uint32_t v);

// A query with the questions, class IN, the unicast-reply bit set when asked for.
Result<Wire> query_message(std::uint16_t id, const std::vector<Question>& questions, bool unicast_reply);

// The message in a datagram; failure (GeneralFailure) names what is wrong and where.
Result<Message> parse_message(std::span<const std::uint8_t> datagram);

// DNS names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

}  // namespace qv::dns
