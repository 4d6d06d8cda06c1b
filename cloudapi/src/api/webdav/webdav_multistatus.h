// What the WebDAV provider reads of a 207 Multi-Status reply: one listing item per response,
// and the child entries of a listed folder made from them; and the quota figures of a quota
// PROPFIND. Elements match by local name; the namespace is not looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/clock.h"
#include "core/error.h"

namespace qv {

struct DavListItem {
  bool is_folder = false;
  // XML entities decoded, percent-encoding kept.
  std::string href;
  FileTime last_modified;
  // Files only.
  std::int64_t content_length = 0;
  // Folders only.
  std::optional<std::int64_t> quota_used_bytes;
  std::optional<std::int64_t> quota_available_bytes;
  bool operator==(const DavListItem&) const = default;
};

// The items in document order; a body that is no multistatus document, a redirect reference or
// a file without "getcontentlength" fails the whole listing (WebDavClientError, decode kind).
Result<std::vector<DavListItem>> parse_multistatus(std::string_view body);

// A decimal 64-bit number with an optional sign; anything else counts as 0.
std::int64_t dav_number(std::string_view text);
// "getlastmodified" (RFC 1123, GMT), else "creationdate" (RFC 3339), else 1970-01-01.
FileTime dav_item_time(std::optional<std::string_view> last_modified, std::optional<std::string_view> creation_date);

// The children of `folder` (by its id) from the items, entries of `provider`: the href's path
// without `root` at its front is the id, the decoded last component the name; the folder's own
// item is left out. Paths compare however the server spells them: escapes in either case or
// decoded, an absolute URL or its path, with or without a trailing "/". An item whose name cannot be read (no last component, no UTF-8, an encoded "/" or
// NUL) is skipped.
std::vector<EntryHandle> webdav_items_to_entries(const CloudStorageApi& provider, std::string_view root,
                                                 const Entry& folder, const std::vector<DavListItem>& items);

struct DavQuota {
  std::int64_t used = 0;
  std::int64_t available = 0;
};
// The two quota properties of the first response; both required.
Result<DavQuota> parse_quota(std::string_view body);

}  // namespace qv
