// The WebDAV provider's reading of a PROPFIND reply: the listing items, the child entries made
// of them and the quota figures.
#include "api/webdav/apiwebdav.h"
#include "api/webdav/webdav_multistatus.h"
#include "entry/entry.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// The two records cover both ways of writing the DAV: namespace, with a prefix and as the default
// one. The engine runs each seed unmutated first and stops the program if one is not accepted, so
// both have to stay readable to parse_multistatus.
std::vector<Bytes> seeds() {
  return {bytes_of(R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)"
                   R"(<D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>)"
                   R"(</D:resourcetype><D:quota-used-bytes>10</D:quota-used-bytes><D:quota-available-bytes>-3)"
                   R"(</D:quota-available-bytes></D:prop></D:propstat></D:response>)"
                   R"(<D:response><D:href>/dav/a%20b.txt</D:href><D:propstat><D:prop><D:resourcetype/>)"
                   R"(<D:getcontentlength>12</D:getcontentlength><D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT)"
                   R"(</D:getlastmodified><D:creationdate>2020-01-02T03:04:05Z</D:creationdate></D:prop>)"
                   R"(</D:propstat></D:response></D:multistatus>)"),
          bytes_of(R"(<multistatus xmlns="DAV:"><response><href>/dav/x/</href><propstat><prop><resourcetype>)"
                   R"(<collection/></resourcetype></prop></propstat></response></multistatus>)")};
}

Verdict run(Input input) {
  // The quota reader runs before the listing is judged, so bodies that the listing rejects still
  // exercise it. Its result is dropped; only a crash, a sanitizer report or an exception in it
  // counts.
  const std::string_view body = text_of(input);
  (void)parse_quota(body);
  auto items = parse_multistatus(body);
  if (!items) return Verdict::Rejected;
  // Built when the first body is accepted and then shared by the later rounds of the process.
  static const auto api = *WebDavAPI::create(WebDavLogin{"http://h.example/dav", "u", "p", true});
  auto folder = entry_new(new_entry("/", "f", FileType::Directory, 0), *api);
  for (const auto& e : webdav_items_to_entries(*api, api->root(), *folder, *items)) {
    check(!entry_name(*e).empty(), "a child entry without a name");
    // The length of 2 is needed: without it the view would end at the NUL and search for the slash
    // alone.
    check(entry_name(*e).find_first_of(std::string_view("/\0", 2)) == std::string::npos, "a child name with a slash or NUL");
  }
  return Verdict::Accepted;
}

// "%2F" and "%00" are the percent-encoded forms of the two characters that run forbids in a name.
const Register reg({"webdav_multistatus", seeds,
                    {"<D:response>", "</D:response>", "<D:href>", "</D:href>", "<D:resourcetype/>", "<D:collection/>",
                     "<D:redirectref/>", "<D:getcontentlength>", "</D:getcontentlength>", "%", "%C3%A9", "%FF", "%2F", "%00", "/..",
                     "&amp;", "-3", "+", "99999999999999999999"},
                    run, 2000});

}  // namespace
}  // namespace qv::fuzz
