// MessagePack login records: the value walker and text reader, and the local-folder login
// record read by localfs_new_from_login.
#include "api/localfs/apilocalfile.h"
#include "config/msgpack_codec.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// An input is first taken as one login record, which the text reader and localfs_new_from_login
// must both accept or both refuse; accepted text must survive encoding and saving. The same bytes
// are then walked as a series of values. Only this walk decides the verdict, so an input whose
// first value can be skipped is accepted even if it is no login record.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  // MessagePack's shortest string form ends at 31 bytes, so 31 and 32 lie on either side of that
  // limit, and 300 is more than a one-byte length can hold.
  for (const std::string& text : {std::string("/"), std::string("/home/user/data"), std::string(31, 'x'),
                                 std::string(32, 'y'), std::string(300, 'z'), std::string("D:\\\u65e5\u672c")}) {
    out.push_back(encode_msgpack_text(text));
  }
  out.push_back(Bytes{0xC4, 0x03, '/', 'b', 'n'});  // bin of UTF-8
  // Records of other shapes, as later providers write them.
  MsgPackWriter w;
  // The header promises three pairs, so exactly three keys with their values must follow; the four
  // items after array_header form the single value of "ids".
  w.map_header(3);
  w.str("root");
  w.str("/srv");
  w.str("ids");
  w.array_header(4);
  w.uint(300);
  w.integer(-70000);
  w.nil();
  w.boolean(true);
  w.str("token");
  w.bin(Bytes(20, 0xAB));
  out.push_back(w.take());
  out.push_back(Bytes{0x92, 0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xD6, 0xFF, 0, 0, 0, 1});
  return out;
}

Verdict run(Input input) {
  const Bytes record(input.begin(), input.end());
  auto text = decode_msgpack_text(input);
  auto api = localfs_new_from_login(record);
  // The code below relies on this agreement: it uses api after testing only text.
  check(text.has_value() == api.has_value(), "the login record and the text reader disagree");
  if (text) {
    check(decode_msgpack_text(encode_msgpack_text(*text)) == text, "a text does not read back the same");
    auto saved = api->save_to_messagepack();
    check(saved && decode_msgpack_text(*saved) == text, "a local-folder login does not save back the same");
  }
  // Every value of the input, as a reader of a longer record walks it.
  MsgPackReader r(input);
  bool first_complete = false;
  while (!r.at_end()) {
    const std::size_t before = r.offset();
    (void)r.peek_type();
    (void)r.describe_next();
    if (!r.skip_value()) {
      check(r.offset() == before, "a failed skip moved the reader");
      break;
    }
    // Strict progress is also what makes the loop end.
    check(r.offset() > before && r.offset() <= input.size(), "a skip left the reader outside the input");
    // Only the first value starts at offset 0, so later failures do not undo this, and an empty
    // input stays rejected.
    first_complete = first_complete || before == 0;
  }
  return first_complete ? Verdict::Accepted : Verdict::Rejected;
}

const Register reg({"msgpack_login", seeds,
                    {"\xC4", "\xC5", "\xC6", "\xC7", "\xC8", "\xC9", "\xD4", "\xD8", "\xD9", "\xDA", "\xDB",
                     "\xDC", "\xDD", "\xDE", "\xDF", "\xC1", "\x91", "\x81", "\xFF\xFF\xFF\xFF",
                     "\x7F\xFF\xFF\xFF", "\x80\x00\x00\x00", "\xA7\x2F\x61\x2F\x72\x6F\x6F\x74",
                     "\xED\xA0\x80", "\xC3\x28"},
                    run, 20000});

}  // namespace
}  // namespace qv::fuzz
