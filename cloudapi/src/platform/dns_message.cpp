/*
 * Builds DNS queries and decodes datagrams into questions and records. Parsing moves one Reader
 * through the whole datagram: parse_message checks that the fixed fields are there, name() follows
 * compressed names, and read_data decodes a record by its type and leaves the position at the
 * record's declared end. Names travel between wire form and dotted text, where a backslash marks a
 * dot or backslash belonging to a label. The first malformed part fails the whole message.
 */
#include "platform/dns_message.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cctype>

namespace qv::dns {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
// A name's wire form, final zero byte included.
constexpr std::size_t kMaxName = 255;
// More jumps than a name of 255 bytes could need mean a crafted message.
constexpr int kMaxJumps = 127;

AppError malformed(std::string_view what, std::size_t at) {
  return AppError(ErrorKind::GeneralFailure, fmt::format("malformed DNS message: {} at byte {}", what, at));
}

// A cursor over the whole datagram, which compressed names need. u16 and u32 check nothing, so
// callers ask has() first; name() does its own checks.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  std::size_t pos = 0;
  // The position is compared first so that the subtraction cannot wrap.
  bool has(std::size_t n) const { return pos <= d_.size() && d_.size() - pos >= n; }
  std::uint16_t u16() {
    const std::uint16_t v = static_cast<std::uint16_t>((d_[pos] << 8) | d_[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    // Read in a statement of its own, because the operands of | have no fixed order and the halves
    // could swap.
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }

  // A name starting at pos; pos ends after its own bytes (a pointer ends it). Every pointer
  // must lead before the labels that led to it, so reading always ends.
  Result<std::string> name() {
    std::string out;
    std::size_t at = pos;
    // Start of the run of labels being read; a pointer must lead before it.
    std::size_t segment = at;
    // Starts at 1 for the final zero byte.
    std::size_t wire = 1;
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (at >= d_.size()) return fail(malformed("name runs past the end", at));
      const std::uint8_t len = d_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= d_.size()) return fail(malformed("cut compression pointer", at));
        // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12,
        // just after the header.
        const std::size_t to = (static_cast<std::size_t>(len & 0x3F) << 8) | d_[at + 1];
        // Each jump sets segment to a smaller offset, so a loop of pointers is refused here.
        if (to >= segment) return fail(malformed("compression pointer that does not lead back", at));
        if (++jumps > kMaxJumps) return fail(malformed("too many compression pointers", at));
        // Only the first pointer sets pos; whatever is read after the jump lies elsewhere, and the
        // caller goes on behind these two bytes.
        if (!jumped) pos = at + 2;
        jumped = true;
        at = segment = to;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(malformed("unknown label type", at));
      if (len == 0) {
        if (!jumped) pos = at + 1;
        break;
      }
      if (d_.size() - at - 1 < len) return fail(malformed("label runs past the end", at));
      wire += len + 1u;
      // The sum runs on across jumps, so pointers cannot piece together a longer name.
      if (wire > kMaxName) return fail(malformed("name longer than 255 bytes", at));
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(d_[at + 1 + i]);
        // Escaped so that a dot inside a label is not taken for a separator; append_name undoes
        // it.
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      out += '.';
      at += 1u + len;
    }
    // No labels at all is the root, written as a single dot.
    if (out.empty()) out.push_back('.');
    return out;
  }

 private:
  std::span<const std::uint8_t> d_;
};

std::string v4_text(const std::uint8_t* p) {
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]}).to_string();
}

std::string v6_text(const std::uint8_t* p) {
  boost::asio::ip::address_v6::bytes_type b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = p[i];
  return boost::asio::ip::address_v6(b).to_string();
}

// The data of a record of rdlength n at r.pos; r.pos ends after it.
Result<void> read_data(std::span<const std::uint8_t> d, Reader& r, std::size_t n, Record& rec) {
  const std::size_t start = r.pos;
  const std::size_t end = start + n;
  // A name inside the data must end inside it.
  const auto data_name = [&](std::string& into) -> Result<void> {
    auto name = r.name();
    if (!name) return fail(name.error());
    // A compressed name may take labels from earlier in the message; what is checked is where its
    // own bytes end.
    if (r.pos > end) return fail(malformed("name runs past its record", start));
    into = std::move(*name);
    return {};
  };
  switch (rec.type) {
    case kTypePtr:
      if (auto ok = data_name(rec.target); !ok) return ok;
      break;
    case kTypeSrv:
      // Three 16-bit fields and at least one byte of name; the unchecked reads below rely on it.
      if (n < 7) return fail(malformed("short SRV record", start));
      r.u16();  // priority
      r.u16();  // weight
      rec.port = r.u16();
      if (auto ok = data_name(rec.target); !ok) return ok;
      break;
    case kTypeTxt:
      // Each string is a length byte and that many bytes: 03 "a=b" 00 gives the one string "a=b",
      // the empty one being dropped.
      while (r.pos < end) {
        const std::size_t len = d[r.pos];
        if (end - r.pos - 1 < len) return fail(malformed("TXT string runs past its record", r.pos));
        if (len != 0) rec.strings.emplace_back(reinterpret_cast<const char*>(d.data() + r.pos + 1), len);
        r.pos += 1 + len;
      }
      break;
    case kTypeA:
      // The exact length keeps the fixed-size read inside the record.
      if (n != 4) return fail(malformed("A record not 4 bytes long", start));
      rec.address = v4_text(d.data() + start);
      break;
    case kTypeAaaa:
      if (n != 16) return fail(malformed("AAAA record not 16 bytes long", start));
      rec.address = v6_text(d.data() + start);
      break;
    default:
      break;
  }
  // Skips the data of other types and whatever follows a name, so the next record starts where the
  // declared length says.
  r.pos = end;
  return {};
}

}  // namespace

// High byte first, as DNS sends it: 0x1234 becomes 12 34.
void append_u16(Wire& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append_u32(Wire& out, std::uint32_t v) {
  append_u16(out, static_cast<std::uint16_t>(v >> 16));
  append_u16(out, static_cast<std::uint16_t>(v));
}

Result<void> append_name(Wire& out, std::string_view name) {
  if (name == "." || name.empty()) {
    out.push_back(0);
    return {};
  }
  // Built apart, so a refused name leaves out unchanged.
  Wire wire;
  std::string label;
  // Writes the collected label behind its length: "printer.local." becomes 7, printer, 5, local,
  // 0, which is 15 bytes.
  const auto end_label = [&]() -> Result<void> {
    if (label.empty()) return fail(ErrorKind::GeneralFailure, fmt::format("empty label in DNS name '{}'", name));
    if (label.size() > kMaxLabel)
      return fail(ErrorKind::GeneralFailure, fmt::format("label over 63 bytes in DNS name '{}'", name));
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    label.clear();
    return {};
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The character after a backslash joins the label as it is, a dot included; a lone backslash
    // at the end counts as an ordinary character.
    if (name[i] == '\\' && i + 1 < name.size()) {
      label += name[++i];
    } else if (name[i] == '.') {
      if (auto ok = end_label(); !ok) return ok;
    } else {
      label += name[i];
    }
  }
  // The final dot is optional: "printer.local" gives the same bytes.
  if (!label.empty()) {
    if (auto ok = end_label(); !ok) return ok;
  }
  wire.push_back(0);
  if (wire.size() > kMaxName) return fail(ErrorKind::GeneralFailure, fmt::format("DNS name '{}' over 255 bytes", name));
  out.insert(out.end(), wire.begin(), wire.end());
  return {};
}

Result<Wire> query_message(std::uint16_t id, const std::vector<Question>& questions, bool unicast_reply) {
  Wire out;
  append_u16(out, id);
  // Zero flags make it a standard query.
  append_u16(out, 0);
  append_u16(out, static_cast<std::uint16_t>(questions.size()));
  // No answer, authority or additional records.
  for (int i = 0; i < 3; ++i) append_u16(out, 0);
  for (const auto& q : questions) {
    if (auto ok = append_name(out, q.name); !ok) return fail(ok.error());
    append_u16(out, q.type);
    // With the unicast bit the class goes out as 0x8001.
    append_u16(out, static_cast<std::uint16_t>(kClassIn | (unicast_reply ? kClassTopBit : 0)));
  }
  return out;
}

Result<Message> parse_message(std::span<const std::uint8_t> datagram) {
  Reader r(datagram);
  if (!r.has(kHeaderSize)) return fail(malformed("header cut short", datagram.size()));
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  const std::size_t questions = r.u16();
  // Only the sum is used, so the order of the three reads does not matter.
  const std::size_t records = std::size_t{r.u16()} + r.u16() + r.u16();
  // The counts are mere loop bounds: one that claims more than the datagram holds ends in a
  // failure when the bytes run out.
  for (std::size_t i = 0; i < questions; ++i) {
    auto name = r.name();
    if (!name) return fail(name.error());
    if (!r.has(4)) return fail(malformed("question cut short", r.pos));
    Question q{std::move(*name), r.u16()};
    // The class is read past and not kept.
    r.u16();
    m.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < records; ++i) {
    Record rec;
    auto name = r.name();
    if (!name) return fail(name.error());
    rec.name = std::move(*name);
    // Type 2, class 2, time to live 4 and length 2 bytes.
    if (!r.has(10)) return fail(malformed("record header cut short", r.pos));
    rec.type = r.u16();
    rec.rclass = static_cast<std::uint16_t>(r.u16() & ~kClassTopBit);
    rec.ttl = r.u32();
    const std::size_t n = r.u16();
    // read_data relies on this: its end then lies within the datagram.
    if (!r.has(n)) return fail(malformed("record data runs past the end", r.pos));
    if (auto ok = read_data(datagram, r, n, rec); !ok) return fail(ok.error());
    m.records.push_back(std::move(rec));
  }
  return m;
}

// Compares the dotted text, so "a.local" and "a.local." differ.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace qv::dns
