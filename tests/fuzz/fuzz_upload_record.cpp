// The upload record of a local-folder upload (target and temporary file), kept as JSON text.
#include "api/localfs/apilocalfile.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// Text is parsed as an upload record, and an accepted one must be equal after being serialized and
// parsed again. Records are compared, not texts, as the input may hold extra keys or another key
// order.
std::vector<Bytes> seeds() {
  // The second record has quotes, a backslash and a tab, which JSON must escape.
  return {bytes_of(serialize_upload_info({"/data/a.txt", "/data/a.txt.vrlntmp"})),
          bytes_of(serialize_upload_info({"/d/\u65e5\u672c \"q\"\\", "/d/\t.vrlntmp"})),
          bytes_of(R"(["/x","/x.vrlntmp"])"),
          bytes_of(R"({"temp_file_path":"/t","extra":[1,{"a":null}],"file_path":"/f\ud83d\ude00"})")};
}

Verdict run(Input input) {
  auto info = parse_upload_info(text_of(input));
  if (!info) return Verdict::Rejected;
  auto back = parse_upload_info(serialize_upload_info(*info));
  check(back && *back == *info, "an upload record does not read back the same");
  return Verdict::Accepted;
}

const Register reg({"upload_record", seeds,
                    [] {
                      auto words = text_dictionary();
                      words.insert(words.end(), {"\"file_path\"", "\"temp_file_path\""});
                      return words;
                    }(),
                    run, 4000});

}  // namespace
}  // namespace qv::fuzz
