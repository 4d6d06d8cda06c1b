/*
 * Reads DavUser records from JSON through one table of key, member and value reader, and writes
 * them back by hand, so a new field has to be added both to the table and to write_value.
 */
#include "config/dav_user_record.h"

namespace qv {

namespace {

// Built on the first call and then shared by every read. None of the entries is optional, and
// their order matches the order in which write_value emits the keys.
const RecordDef<DavUser>& dav_user_def() {
  static const RecordDef<DavUser> def{"DavUser",
                                      {
                                          required("username", &DavUser::username, read_text),
                                          required("password", &DavUser::password, read_text),
                                          required("read_only", &DavUser::read_only, read_bool),
                                          required("root_path", &DavUser::root_path, read_path),
                                          required("is_guest", &DavUser::is_guest, read_bool),
                                          required("is_enabled", &DavUser::is_enabled, read_bool),
                                      }};
  return def;
}

}  // namespace

DecodeResult<DavUser> read_dav_user(JsonReader& r) { return read_record(r, dav_user_def()); }

DecodeResult<std::vector<DavUser>> read_dav_users(JsonReader& r) { return read_list<DavUser>(r, read_dav_user); }

// Passes the password on exactly as it is held in the record.
void write_value(JsonWriter& w, const DavUser& user) {
  w.begin_object();
  w.member("username", user.username);
  w.member("password", user.password);
  w.member("read_only", user.read_only);
  w.member("root_path", user.root_path);
  w.member("is_guest", user.is_guest);
  w.member("is_enabled", user.is_enabled);
  w.end_object();
}

}  // namespace qv
