// config.toml: the TOML parser and the record readers of the web settings and mount points.
#include "config/config.h"
#include "config/toml_values.h"
#include "fuzzer.h"

namespace qv::fuzz {
namespace {

// Text is parsed as config.toml, and a configuration that comes out is serialized and parsed
// again; the two must be equal. Text that does not parse ends the run as rejected with nothing
// more to check. Seeds mix the serializer's own output with handwritten TOML, and the dictionary
// adds table headers, keys and number fragments.
std::vector<Bytes> seeds() {
  ServiceConfig mounted;
  MountOptions m;
  m.name = std::string("m");
  m.source_path = "/src";
  m.mount_point = "/mnt/x";
  m.uid = 1000;
  m.gid = 1000;
  m.permission = "755";
  m.auto_mount = true;
  // The same mount is listed twice, so a seed with duplicate entries exists from the start.
  mounted.mount_points = std::vector<MountOptions>{m, m};
  mounted.webconfig.cert_file = "/c.pem";
  mounted.webconfig.key_file = "/k\u00e9y.pem";
  // The handwritten seeds give mount points both as positional arrays and as inline tables, with
  // uid 0x10 (16) and gid 0o17 (15), and put the ports at 0 and 65535, the ends of the 16-bit
  // range.
  return {
      bytes_of(serialize_service_config(default_service_config()).value()),
      bytes_of(serialize_service_config(mounted).value()),
      bytes_of("webconfig = [\"/srv/www\", 80, 443, \"/c.pem\", \"/k.pem\", false, \"/dav\", true, true]\n"
               "mount_points = [[\"m\", \"/src\", \"/mnt/x\", false, 1000, 1000, \"755\", false, true], "
               "{name = \"n\", source_path = 's', mount_point = '''/y''', read_only = false, uid = 0x10, "
               "gid = 0o17, permission = \"\"\"7\\u00e95\"\"\", local_mount = false, auto_mount = true}]\n"),
      bytes_of("# comment\ntitle = 1979-05-27T07:32:00Z\n[other]\nx = [1, {a = 2.5e3}, inf]\n"
               "[webconfig]\nhttp_port = 0\nhttps_port = 65535\n[webconfig.extra]\ny = 1979-05-27\n"),
      bytes_of("mount_points = []\nwebconfig = 07:32:00\n"),
  };
}

Verdict run(Input input) {
  const std::string_view text = text_of(input);
  auto config = read_config_toml(text);
  if (!config) return Verdict::Rejected;
  auto written = serialize_service_config(*config);
  // The message is built even when the check holds, so error() has to stay behind the conditional:
  // it may be called only when there is no value.
  check(written.has_value(), "a configuration that was read cannot be written: " +
                                 (written ? std::string() : written.error().text()));
  auto back = read_config_toml(*written);
  // Configurations are compared, not texts, because comments, quoting and number bases of the
  // input need not survive the rewrite.
  check(back && *back == *config, "a configuration does not read back the same: " + *written);
  return Verdict::Accepted;
}

const Register reg({"config_toml", seeds,
                    [] {
                      auto words = text_dictionary();
                      for (const char* word :
                           {"[webconfig]", "[[mount_points]]", "mount_points", "webconfig", "http_port",
                            "uid", "gid", "name", "source_path", "mount_point", "[a.b]", "[[a]]", "a.b = 1",
                            "0x", "0o", "0b", "_", "+", "1_000", "1e", "-inf", "+nan", "{", "{a=1}",
                            "\\U0001F600", "\\x", "$__toml_private_datetime"}) {
                        words.emplace_back(word);
                      }
                      return words;
                    }(),
                    run, 3000});

}  // namespace
}  // namespace qv::fuzz
