// The record builder reads only memory: capability queries of the provider, the entry's cells
// and one rule lookup, so a listing can build each reply's records while the connection sends.
#include "grpc/file_record.h"

#include <fmt/format.h>

#include "api/api.h"
#include "api/entry_properties.h"
#include "entry/entry_listing.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> split_any_separator(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    const std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    if (i > start) parts.push_back(path.substr(start, i - start));
  }
  return parts;
}

// Root text without trailing separators ("/" stays "/").
std::string_view trimmed_root(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root;
}

// The rest of path below root when path is root or lies under it, by whole components.
std::optional<std::string> below_root(std::string_view path, std::string_view root) {
  const auto p = split_any_separator(path);
  const auto r = split_any_separator(root);
  if (r.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  std::string rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    rest += '/';
    rest += p[i];
  }
  return rest.empty() ? std::string("/") : rest;
}


std::uint32_t hash_key(HashType kind) {
  switch (kind) {
    case HashType::Md5:
      return 1;
    case HashType::Sha1:
      return 2;
    case HashType::PikPakSha1:
      return 3;
  }
  return 0;
}

}  // namespace

void fill_cloud_api(quorvalent::CloudApi& out, const CloudStorageApi& api) {
  out.set_name(api.api_name());
  out.set_user_name(api.api_user());
  out.set_nick_name(api.nick_name());
  out.set_support_multi_thread_uploading(api.support_multi_thread_uploading());
  out.set_support_qps_limit(api.support_qps_limit());
  out.set_is_cloud_event_listener_running(api.is_cloud_event_listener_running());
  out.set_support_http_download(api.support_http_download());
  out.set_read_only(api.is_read_only());
}

std::string slash_form(std::string_view path) {
  const auto parts = split_any_separator(path);
  const bool rooted = !path.empty() && is_separator(path.front());
  std::string out = rooted ? "/" : "";
  bool first = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A "." only survives as the leading component, as a relative path's start.
    if (parts[i] == "." && !(i == 0 && !rooted)) continue;
    if (!first) out += '/';
    out += parts[i];
    first = false;
  }
  if (out != "/" && !out.empty() && path.back() == '\\') out += '/';
  return out;
}

google::protobuf::Timestamp filetime_to_timestamp(FileTime t) {
  google::protobuf::Timestamp ts;
  set_timestamp(ts, t);
  return ts;
}

void set_timestamp(google::protobuf::Timestamp& ts, FileTime t) {
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  if (t.intervals >= kUnixEpochIntervals) {
    const std::uint64_t d = t.intervals - kUnixEpochIntervals;
    ts.set_seconds(static_cast<std::int64_t>(d / kTicksPerSecond));
    ts.set_nanos(static_cast<std::int32_t>((d % kTicksPerSecond) * 100));
  } else {
    const std::uint64_t m = kUnixEpochIntervals - t.intervals;
    const auto whole = static_cast<std::int64_t>(m / kTicksPerSecond);
    const std::uint64_t rest = m % kTicksPerSecond;
    if (rest == 0) {
      ts.set_seconds(-whole);
      ts.set_nanos(0);
    } else {
      ts.set_seconds(-whole - 1);
      ts.set_nanos(static_cast<std::int32_t>(1'000'000'000 - rest * 100));
    }
  }
}

namespace {

// Appends the path's encoded form; every record of a listing runs this, so no formatting per byte.
void append_url_path_part(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out.reserve(out.size() + path.size() + path.size() / 4);
  const auto plain = [](unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '_' || b == '~';
  };
  // Runs of plain bytes go in one append.
  std::size_t run = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (plain(b)) continue;
    out.append(path.data() + run, i - run);
    const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(path.data() + run, path.size() - run);
}

}  // namespace

std::string encode_url_path_part(std::string_view path) {
  std::string out;
  append_url_path_part(out, path);
  return out;
}

namespace {

// Every byte encoded, leading slashes included.
void append_query_text(std::string& out, std::string_view text) {
  while (!text.empty() && text.front() == '/') {
    out += "%2F";
    text.remove_prefix(1);
  }
  append_url_path_part(out, text);
}

}  // namespace

std::string download_url_path(std::string_view client_path, std::optional<bool> preview,
                              const DownloadUrlQuery& query) {
  std::string out;
  out.reserve(40 + client_path.size() + client_path.size() / 2 + query.credential.size() + query.cloud_name.size() +
              query.membership.size());
  out += "/static/{SCHEME}/{HOST}/";
  out += preview ? (*preview ? "true" : "false") : "{PREVIEW}";
  out += '/';
  append_url_path_part(out, client_path);
  char separator = '?';
  const auto parameter = [&](std::string_view name) {
    out += separator;
    out += name;
    out += '=';
    separator = '&';
  };
  if (!query.credential.empty()) {
    parameter("token");
    out += query.credential;
  }
  if (query.lazy_read) {
    parameter("lazy_read");
    out += "true";
  }
  if (!query.cloud_name.empty()) {
    parameter("cloudname");
    append_query_text(out, query.cloud_name);
  }
  if (!query.membership.empty()) {
    parameter("membership");
    append_query_text(out, query.membership);
  }
  return out;
}

namespace {

std::string download_url_path_of_slash_form(std::string path, const std::optional<RecordToken>& token) {
  DownloadUrlQuery query;
  if (token) {
    query.credential = token->credential;
    if (!token->full_access && trimmed_root(token->root_dir) != "/") {
      if (auto rest = below_root(path, token->root_dir)) path = std::move(*rest);
    }
  }
  return download_url_path(path, std::nullopt, query);
}

}  // namespace

std::string download_url_path_for(std::string_view full_path, const std::optional<RecordToken>& token) {
  return download_url_path_of_slash_form(slash_form(full_path), token);
}

quorvalent::QuorvalentFile entry_to_proto_file(const EntryHandle& entry, const RecordContext& context) {
  quorvalent::QuorvalentFile out;
  fill_proto_file(out, entry, context);
  return out;
}

void fill_proto_file(quorvalent::QuorvalentFile& out, const EntryHandle& entry, const RecordContext& context) {
  RecordBuilder(context).fill(out, entry);
}

struct RecordBuilder::Account {
  std::string api_name;  // the key entries name their provider by
  std::string api_user;
  CloudStorageApiHandle api;
  quorvalent::CloudApi fields;
  bool is_cloud_api = false;
  bool is_local = false;
  bool is_search_api = false;
  bool can_content_search = false;
  bool can_delete_permanently = false;
  bool read_only = false;
  bool can_sync_file_changes_from_cloud = false;
};

struct RecordBuilder::Folder {
  EntryHandle entry;
  bool in_search_folder = false;
  // What entry_full_path puts before a child's name: the names from the top down to this
  // folder, each followed by "/" (a folder named "/" is that "/" alone); none when the folder is
  // a link, whose children take the walk up from their own entry.
  std::optional<std::string> child_prefix;
  // slash_form of child_prefix followed by a name, less the name (for names without separators).
  std::string slash_prefix;
  // The streaming address of a child up to its encoded name (when addresses keep whole paths).
  std::string url_prefix;
};

RecordBuilder::RecordBuilder(const RecordContext& context) : context_(context) {
  const auto& token = context_.token;
  whole_url_paths_ = !token || token->full_access || trimmed_root(token->root_dir) == "/";
  if (whole_url_paths_) {
    DownloadUrlQuery query;
    if (token) query.credential = token->credential;
    url_head_ = download_url_path("", std::nullopt, {});
    url_query_ = download_url_path("", std::nullopt, query).substr(url_head_.size());
  }
}
RecordBuilder::~RecordBuilder() = default;

const RecordBuilder::Account& RecordBuilder::account_of(const Entry& entry) {
  if (account_ && account_->api_name == entry.api_name && account_->api_user == entry.api_user) return *account_;
  auto account = std::make_unique<Account>();
  account->api_name = entry.api_name;
  account->api_user = entry.api_user;
  account->api = entry_api(entry);
  const CloudStorageApi& api = *account->api;
  fill_cloud_api(account->fields, api);
  account->is_cloud_api = api.is_cloud_api();
  account->is_local = api.is_local();
  account->is_search_api = api.is_search_api();
  account->can_content_search = api.can_content_search();
  account->can_delete_permanently = api.can_delete_permanently();
  account->read_only = api.is_read_only();
  account->can_sync_file_changes_from_cloud = api.can_sync_file_changes_from_cloud();
  account_ = std::move(account);
  return *account_;
}

const RecordBuilder::Folder* RecordBuilder::folder_of(const Entry& entry) {
  // The same parent as the entry before: no handle taken.
  if (folder_ && entry.cells().parent.read([&](const EntryHandle& p) { return p == folder_->entry; }))
    return folder_.get();
  EntryHandle parent = entry_parent(entry);
  if (!parent) return nullptr;
  auto folder = std::make_unique<Folder>();
  // entry_in_search_folder of a child: its own provider, then this folder's answer.
  folder->in_search_folder = entry_in_search_folder(*parent);
  if (!entry_target_link(*parent)) {
    const std::string name = entry_name(*parent);
    // entry_full_path of the folder is its parent's prefix and its name ("/" alone without a parent).
    if (!entry_parent(*parent))
      folder->child_prefix = name == "/" ? "/" : name + "/";
    else
      folder->child_prefix = name == "/" ? entry_full_path(*parent) : entry_full_path(*parent) + "/";
    std::string probe = slash_form(*folder->child_prefix + "_");
    probe.pop_back();
    folder->slash_prefix = std::move(probe);
    if (whole_url_paths_) {
      // Encoding goes byte by byte, so the prefix's part of every child's address is the same.
      folder->url_prefix = url_head_;
      append_url_path_part(folder->url_prefix, folder->slash_prefix);
    }
  }
  folder->entry = std::move(parent);
  folder_ = std::move(folder);
  return folder_.get();
}

// entry_full_path in slash form, the folder's part of the path built once for all its entries.
std::string RecordBuilder::full_path_of(const Entry& entry, const std::string& name, const Folder* folder,
                                        bool& from_folder) {
  from_folder = false;
  if (!folder || !folder->child_prefix || entry_target_link(entry)) return slash_form(entry_full_path(entry));
  // A name slash_form would take apart (or drop) goes the whole way.
  if (name.empty() || name == "." || name.find_first_of("/\\") != std::string::npos)
    return slash_form(*folder->child_prefix + name);
  from_folder = true;
  std::string path;
  path.reserve(folder->slash_prefix.size() + name.size());
  path += folder->slash_prefix;
  path += name;
  return path;
}

void RecordBuilder::fill(quorvalent::QuorvalentFile& out, const EntryHandle& entry_handle) {
  const Entry& entry = *entry_handle;
  const Account& account = account_of(entry);
  const CloudStorageApi& api = *account.api;
  const Folder* folder = folder_of(entry);
  const EntryAttr attr = entry.cells().attrib.get();
  const bool is_dir = attr.filetype == FileType::Directory;
  const bool is_file = attr.filetype == FileType::RegularFile;
  bool path_from_folder = false;
  const std::string full_path = full_path_of(entry, attr.name, folder, path_from_folder);
  const std::optional<EntryProperties> props = entry_properties(entry);

  out.set_id(entry.qualified_id ? entry_internal_id(entry) : attr.id);
  out.set_name(attr.name);
  out.set_full_path_name(full_path);
  // entry_size asks the provider only for local files and follows links; else it is the attribute.
  out.set_size(!account.is_local && !entry_linked_entry(entry) ? attr.size : entry_size(entry));
  out.set_file_type(is_dir ? quorvalent::Directory : quorvalent::File);
  set_timestamp(*out.mutable_create_time(), attr.create_time);
  set_timestamp(*out.mutable_write_time(), attr.write_time);
  set_timestamp(*out.mutable_access_time(), attr.access_time);
  out.mutable_cloud_api()->CopyFrom(account.fields);

  // An empty string is a plain string field's default: set or not, it is sent the same.
  const auto thumbnail = entry_thumbnail_url(entry);
  const auto preview = entry_preview_url(entry);
  if (thumbnail && !thumbnail->empty()) out.set_thumbnail_url(*thumbnail);
  if (const std::string* shown = preview ? &*preview : (thumbnail ? &*thumbnail : nullptr); shown && !shown->empty())
    out.set_preview_url(*shown);

  out.set_is_directory(is_dir);
  out.set_is_root(entry.is_root);
  out.set_is_cloud_root(entry.qualified_id);
  out.set_is_cloud_directory(account.is_cloud_api && is_dir);
  out.set_is_cloud_file(account.is_cloud_api && is_file);
  out.set_is_search_result(account.is_search_api || (folder && folder->in_search_folder));
  out.set_is_local(account.is_local);

  const auto flag = [&](EntryFlag f) { return entry_flag(entry, f, props, api); };
  out.set_can_search(is_dir && flag(EntryFlag::CanSearch));
  out.set_can_content_search(account.can_content_search);
  out.set_has_detail_properties(flag(EntryFlag::HasDetailProperties));
  out.set_can_offline_download(flag(EntryFlag::CanOfflineDownload));
  out.set_support_offline_download_management(flag(EntryFlag::SupportOfflineDownloadManagement));
  out.set_can_add_share_link(is_dir && flag(EntryFlag::CanAddShareLink));
  out.set_is_forbidden(false);
  out.set_can_delete_permanently(account.can_delete_permanently);
  out.set_read_only(account.read_only);

  // Read in place: most entries have none, and a copy of the map costs more than the lookup.
  entry.cells().hashes.read([&](const std::map<HashType, std::string>& hashes) {
    for (const auto& [kind, text] : hashes)
      if (const auto key = hash_key(kind)) (*out.mutable_file_hashes())[key] = text;
  });

  const auto encryption = entry_encryption_type(entry);
  out.set_file_encryption_type(static_cast<quorvalent::FileEncryptionType>(encryption));
  out.set_can_create_encrypted_folder(is_dir && encryption == 0);
  out.set_can_lock(entry_can_lock(entry));
  out.set_can_sync_file_changes_from_cloud(account.can_sync_file_changes_from_cloud);

  if (!is_dir) {
    std::string* url = out.mutable_download_url_path()->mutable_download_url_path();
    if (path_from_folder && whole_url_paths_) {
      url->reserve(folder->url_prefix.size() + attr.name.size() * 3 / 2 + url_query_.size());
      *url = folder->url_prefix;
      append_url_path_part(*url, attr.name);
      *url += url_query_;
    } else if (full_path == "/" || !full_path.ends_with('/')) {
      // A slash form is its own slash form unless it keeps a trailing separator.
      *url = download_url_path_of_slash_form(full_path, context_.token);
    } else {
      *url = download_url_path_for(full_path, context_.token);
    }
  }

  if (context_.disk_cache_rules) {
    if (const auto rule = context_.disk_cache_rules(full_path)) {
      out.set_file_buffer_disk_cache_enabled(true);
      auto& rules = *out.mutable_file_buffer_disk_cache_rules();
      rules.set_path(full_path);
      rules.set_max_file_size(rule->max_file_size);
      rules.set_min_file_size(rule->min_file_size);
      rules.set_extension_filter_mode(static_cast<quorvalent::ExtensionFilterMode>(rule->extension_filter_mode));
      for (const auto& ext : rule->extensions) rules.add_extensions(ext);
      rules.set_enabled(rule->enabled);
    }
  }
}

bool path_is_prefix_or_root(std::string_view path, std::string_view root) {
  root = trimmed_root(root);
  if (root == "/" || root.empty()) return true;
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string path_relative_to_root(std::string_view path, std::string_view root) {
  root = trimmed_root(root);
  if (root == "/" || root.empty() || !path_is_prefix_or_root(path, root)) return std::string(path);
  std::string rest(path.substr(root.size()));
  if (rest.empty()) return "/";
  if (rest.starts_with('/')) return rest;
  std::string rooted = "/";
  rooted += rest;
  return rooted;
}

void strip_token_root(quorvalent::QuorvalentFile& file, std::string_view root) {
  // A caller at the virtual root keeps every path as it is: nothing to copy.
  root = trimmed_root(root);
  if (root == "/" || root.empty()) return;
  file.set_full_path_name(path_relative_to_root(file.full_path_name(), root));
}

}  // namespace qv::grpc
