// The QuorvalentFile record of one entry, as every file-returning method sends it: what the item
// is, what the caller may do with it (entry properties first, else the provider), and for files
// the web server's streaming path. Paths in records are made relative to the caller's token root
// as the last step before sending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>

#include "entry/entry.h"
#include "store/file_properties.h"

namespace quorvalent {
class CloudApi;
class QuorvalentFile;
}

namespace qv::grpc {

// The caller as the record needs it: the read-only streaming credential made from its token
// (never the token itself), whether the token has full rights, and its root folder.
struct RecordToken {
  std::string credential;
  bool full_access = false;
  std::string root_dir = "/";
};

// The disk-cache folder rule that applies to a path (nearest ancestor, then "/").
using DiskCacheRuleLookup = std::function<std::optional<DiskCacheFolderSetting>(std::string_view path)>;

struct RecordContext {
  std::optional<RecordToken> token;
  // Empty: no rule applies anywhere.
  DiskCacheRuleLookup disk_cache_rules;
};

// Components joined by "/": separators "\" and "/" alike, runs collapse, the trailing one kept
// only for "/" itself or a path ending in "\".
std::string slash_form(std::string_view path);

// FILETIME ticks to a protobuf Timestamp (nanos always 0 .. 999,999,900).
google::protobuf::Timestamp filetime_to_timestamp(FileTime t);
void set_timestamp(google::protobuf::Timestamp& out, FileTime t);

// Leading "/" dropped, every byte outside [A-Za-z0-9-._~] as %XX: the path becomes one segment.
std::string encode_url_path_part(std::string_view path);

// What the streaming address of a file carries besides its path.
struct DownloadUrlQuery {
  std::string credential;  // the read-only streaming credential, sent as "token"; empty: none
  bool lazy_read = false;
  std::string cloud_name;  // the provider's display name; empty: none
  std::string membership;  // the account's first membership name; empty: none
};

// "/static/{SCHEME}/{HOST}/<true|false|{PREVIEW}>/<path as one encoded segment>[?<parameters>]":
// the placeholders stay for the client to fill in ("{PREVIEW}" when no preview switch is given);
// the path is the client's own (the streaming route maps it under the token's root again).
std::string download_url_path(std::string_view client_path, std::optional<bool> preview, const DownloadUrlQuery& query);

// The relative streaming path of a file for the given caller: the path in the caller's terms,
// the caller's read-only credential in the query (the streaming route refuses a request
// without one).
std::string download_url_path_for(std::string_view full_path, const std::optional<RecordToken>& token);

// The account fields of a provider (path left unset).
void fill_cloud_api(quorvalent::CloudApi& out, const CloudStorageApi& api);

quorvalent::QuorvalentFile entry_to_proto_file(const EntryHandle& entry, const RecordContext& context);
// The same record written into `out`, a cleared message (on the arena of the reply it goes in).
void fill_proto_file(quorvalent::QuorvalentFile& out, const EntryHandle& entry, const RecordContext& context);

// Builds the records of many entries, as a listing does: what its entries share is looked up
// once, not per record (the provider's answers per account, whether the folder lies in a search
// folder). The records are those entry_to_proto_file builds; the provider and the folder are
// taken as they are when first asked about.
class RecordBuilder {
 public:
  explicit RecordBuilder(const RecordContext& context);
  ~RecordBuilder();
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;

  void fill(quorvalent::QuorvalentFile& out, const EntryHandle& entry);

 private:
  struct Account;
  struct Folder;
  const Account& account_of(const Entry& entry);
  // The entry's parent as its records see it; none for an entry without one.
  const Folder* folder_of(const Entry& entry);
  // The entry's full path in slash form; `from_folder` tells whether it is the folder's prefix
  // and the name.
  std::string full_path_of(const Entry& entry, const std::string& name, const Folder* folder, bool& from_folder);

  const RecordContext& context_;
  // Whether streaming addresses keep the whole path (no token root to take off), and then the
  // parts of an address around its encoded path.
  bool whole_url_paths_ = false;
  std::string url_head_;
  std::string url_query_;
  std::unique_ptr<Account> account_;  // the last one asked about
  std::unique_ptr<Folder> folder_;    // the last parent asked about
};

// Rewrites full_path_name relative to root (whole components); nothing else changes.
void strip_token_root(quorvalent::QuorvalentFile& file, std::string_view root);
// The same rule on a plain path.
std::string path_relative_to_root(std::string_view path, std::string_view root);

// The token-root rule of listings that name paths (tasks, readers): whether the path is the
// root or lies below it by whole components, bytes compared exactly; a root of "/" (or empty)
// holds everything. A trailing "/" of the root does not count.
bool path_is_prefix_or_root(std::string_view path, std::string_view root);
// A listed path as the caller sees it: path_relative_to_root ("/" for the root itself).
inline std::string path_below_prefix(std::string_view path, std::string_view root) {
  return path_relative_to_root(path, root);
}

}  // namespace qv::grpc
