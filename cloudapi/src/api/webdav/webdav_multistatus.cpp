/*
 * Turns the XML body of a PROPFIND reply into listing items, folder entries or quota figures.
 * parse_multistatus and parse_quota each load the body into a pugixml document of their own and
 * walk it by local name; text read from it is a view into that document, so it is copied or
 * converted before the function returns. webdav_items_to_entries takes the parsed items further:
 * it reduces each href to a path below the root, compares paths through dav_path_key and decodes
 * the last component into a name. Nothing is shared between calls.
 */
#include "api/webdav/webdav_multistatus.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "api/webdav/webdav_client.h"
#include "config/record_codec.h"
#include "core/text.h"
#include "entry/entry.h"

namespace qv {

namespace {

// Keeps what follows the last colon, so "D:href" and "href" both give "href". The view points into
// the document's text and is valid only as long as the document.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name(n.name());
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first match in document order, or a null node. pugixml lets a null node be queried like an
// empty one, so nested calls need no check between the levels: a missing outer element gives a
// null inner one.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node n : parent.children()) {
    if (n.type() == pugi::node_element && local_name(n) == name) return n;
  }
  return {};
}

// Tells a missing element (none) from an empty one (an empty view). The view ends with the
// document it came from.
std::optional<std::string_view> child_text(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node n = child(parent, name);
  if (!n) return std::nullopt;
  return std::string_view(n.child_value());
}

Result<pugi::xml_node> document_element(pugi::xml_document& doc, std::string_view body) {
  // load_buffer works on its own copy, so the nodes do not depend on body afterwards.
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    return fail(webdav_error(DavErrorKind::Decode, fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
  }
  pugi::xml_node top = doc.document_element();
  if (!top) return fail(webdav_error(DavErrorKind::Decode, "the document has no element"));
  return top;
}

FileTime from_sys(std::chrono::system_clock::time_point tp) {
  // FILETIME counts steps of 100 ns, 10,000,000 to the second; fractions of a second are dropped.
  // A time at or before 1970 becomes the epoch itself, which also keeps the cast to unsigned below
  // from seeing a negative number.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  if (secs <= 0) return FileTime{kUnixEpochIntervals};
  // Later than a FILETIME holds: the latest one.
  constexpr std::int64_t kMaxSecs = static_cast<std::int64_t>((UINT64_MAX - kUnixEpochIntervals) / 10'000'000ULL);
  if (secs > kMaxSecs) return FileTime{kUnixEpochIntervals + static_cast<std::uint64_t>(kMaxSecs) * 10'000'000ULL};
  return FileTime{kUnixEpochIntervals + static_cast<std::uint64_t>(secs) * 10'000'000ULL};
}

std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text, const char* format) {
  std::istringstream in{std::string(text)};
  date::sys_seconds tp;
  in >> date::parse(format, tp);
  if (in.fail()) return std::nullopt;
  return tp;
}

// Servers answer with an absolute URL or with its path alone: the scheme and authority go.
std::string_view href_path(std::string_view href) {
  const auto colon = href.find("://");
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(href[0]))) return href;
  for (char c : href.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return href;
  }
  const auto slash = href.find('/', colon + 3);
  return slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
}

// One spelling for every server's form of a path: escapes decoded ("%c3%a9", "%C3%A9" and "é"
// alike) but those of "/" and "%", which stay escapes in upper case so that no segment splits
// or merges; no trailing "/".
std::string dav_path_key(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the text. A cut-off or malformed escape such as "%2" or "%zz" is
    // no error: its "%" is copied and the rest follows as ordinary characters.
    const int hi = path[i] == '%' && i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(path[i + 2]) : -1;
    if (lo < 0) {
      out += path[i];
      continue;
    }
    const char byte = static_cast<char>(hi * 16 + lo);
    // "a%2fb" becomes "a%2Fb" and stays one segment. "%" is kept for the same reason: if "%252F"
    // were decoded to "%2F", it would equal the key of an encoded slash.
    if (byte == '/' || byte == '%') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(byte));
    } else {
      out += byte;
    }
    i += 2;
  }
  return out;
}

// `path` without `root` in front, compared segment by segment in key form; unchanged when it
// does not start with the root.
std::string_view without_root(std::string_view path, std::string_view root) {
  // p and r each stand at the start of a segment with its leading "/"; searching from one past it
  // finds the segment's end. With root "/dav/my" and path "/dav/my/a.txt", "/dav" and "/my" match
  // in turn and "/a.txt" is left. "/dav2/a" does not lose the root "/dav", because whole segments
  // are compared. An empty root removes nothing.
  std::size_t p = 0;
  for (std::size_t r = 0; r < root.size();) {
    const std::size_t rend = std::min(root.find('/', r + 1), root.size());
    if (p >= path.size()) return path;
    const std::size_t pend = std::min(path.find('/', p + 1), path.size());
    if (dav_path_key(root.substr(r, rend - r)) != dav_path_key(path.substr(p, pend - p))) return path;
    r = rend;
    p = pend;
  }
  return path.substr(p);
}

}  // namespace

std::int64_t dav_number(std::string_view text) {
  // std::from_chars takes a "-" but no "+", so a plus is removed first. The number must fill the
  // whole text: "12 KB" and a value outside 64 bits both give 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

FileTime dav_item_time(std::optional<std::string_view> last_modified, std::optional<std::string_view> creation_date) {
  // The creation date is worked out first as the fallback. A date that is missing or cannot be
  // parsed ends at 1970.
  auto created = parse_rfc3339(creation_date.value_or("1970-01-01T00:00:00Z"));
  const auto creation = created ? *created : std::chrono::system_clock::time_point{};
  if (last_modified) {
    // The letters GMT are literal text in the format, so a date with another zone suffix does not
    // parse and the creation date is used.
    if (auto modified = parse_time(*last_modified, "%a, %d %b %Y %H:%M:%S GMT")) return from_sys(*modified);
  }
  return from_sys(creation);
}

Result<std::vector<DavListItem>> parse_multistatus(std::string_view body) {
  pugi::xml_document doc;
  auto top = document_element(doc, body);
  if (!top) return fail(top.error());
  std::vector<DavListItem> items;
  for (pugi::xml_node response : top->children()) {
    if (response.type() != pugi::node_element || local_name(response) != "response") continue;
    DavListItem item;
    item.href = child(response, "href").child_value();
    // The first propstat is the one read. If it or its prop is missing, the null node carries
    // through to the resourcetype check below.
    pugi::xml_node prop = child(child(response, "propstat"), "prop");
    pugi::xml_node type = child(prop, "resourcetype");
    // A file has the element too, only empty, so its absence means the kind of the item is
    // unknown.
    if (!type) return fail(webdav_error(DavErrorKind::Decode, fmt::format("{}: no resourcetype", debug_quote(item.href))));
    if (child(type, "redirectref") || child(type, "redirect-lifetime")) {
      return fail(webdav_error(DavErrorKind::Decode, "redirect not support"));
    }
    item.last_modified = dav_item_time(child_text(prop, "getlastmodified"), child_text(prop, "creationdate"));
    if (child(type, "collection")) {
      item.is_folder = true;
      // A folder that reports no quota leaves these fields unset, while a figure that is no number
      // is stored as 0.
      if (auto used = child_text(prop, "quota-used-bytes")) item.quota_used_bytes = dav_number(*used);
      if (auto free = child_text(prop, "quota-available-bytes")) item.quota_available_bytes = dav_number(*free);
    } else {
      auto length = child_text(prop, "getcontentlength");
      if (!length) return fail(webdav_error(DavErrorKind::Decode, "content_length not found"));
      item.content_length = dav_number(*length);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<EntryHandle> webdav_items_to_entries(const CloudStorageApi& provider, std::string_view root,
                                                 const Entry& folder, const std::vector<DavListItem>& items) {
  // Ids can carry a trailing "/" or other escapes than the href, so both sides are compared as
  // keys. For the top folder "" and "/" both have the empty key.
  const std::string folder_key = dav_path_key(entry_id(folder));
  std::vector<EntryHandle> out;
  for (const auto& item : items) {
    const std::string_view relative = without_root(href_path(item.href), root);
    // A listing reply names the listed folder beside its children; without this check the folder
    // would appear inside itself.
    if (item.is_folder && dav_path_key(relative) == folder_key) continue;
    std::string_view last = relative;
    while (!last.empty() && (last.back() == '/' || last.back() == '\\')) last.remove_suffix(1);
    // The split comes before decoding, so an encoded slash cannot cut a name in two; it shows up
    // in the decoded name and is refused below.
    const auto sep = last.find_last_of("/\\");
    if (sep != std::string_view::npos) last.remove_prefix(sep + 1);
    auto name = webdav_decode(last);
    // A name the file system cannot hold (an encoded "/" or NUL among them) stays out.
    if (!name || name->empty() || *name == "." || *name == ".." || name->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      continue;
    }
    // A negative length counts as 0; cast directly, -1 would become 18446744073709551615.
    const std::uint64_t size = item.is_folder ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(item.content_length, 0));
    // The id keeps the server's spelling, escapes and any trailing "/" included; only the name is
    // decoded. The item's single time fills all three time arguments.
    EntryAttr attr = new_entry(std::string(relative), std::move(*name),
                               item.is_folder ? FileType::Directory : FileType::RegularFile, size,
                               item.last_modified, item.last_modified, item.last_modified);
    out.push_back(entry_new(std::move(attr), provider));
  }
  return out;
}

Result<DavQuota> parse_quota(std::string_view body) {
  pugi::xml_document doc;
  auto top = document_element(doc, body);
  if (!top) return fail(top.error());
  pugi::xml_node prop = child(child(child(*top, "response"), "propstat"), "prop");
  auto used = child_text(prop, "quota-used-bytes");
  auto available = child_text(prop, "quota-available-bytes");
  if (!used || !available) return fail(webdav_error(DavErrorKind::Decode, "no quota properties"));
  std::int64_t u = 0;
  std::int64_t a = 0;
  // Stricter than dav_number: text that is no number is an error here, so an unreadable figure is
  // not taken for a quota of 0. The pointers let one loop fill both u and a.
  for (auto [text, out] : {std::pair{*used, &u}, std::pair{*available, &a}}) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return fail(webdav_error(DavErrorKind::Decode, fmt::format("quota {} is not a number", debug_quote(text))));
    }
  }
  return DavQuota{u, a};
}

}  // namespace qv
