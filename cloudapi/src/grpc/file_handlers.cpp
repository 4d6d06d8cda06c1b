// Every handler runs in the handler frame, which resolves the caller and answers
// PERMISSION_DENIED before the work starts. Paths from the request are mapped under the
// caller's root before use; names that would climb out of their parent are refused before
// anything is created or renamed.
#include "grpc/file_handlers.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include <fmt/format.h>

#include "api/apisearch.h"
#include "api/download_task_info.h"
#include "config/provider_tables.h"
#include "core/logging.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "fs/space.h"
#include "grpc/exif_reader.h"
#include "grpc/caller.h"
#include "grpc/file_record.h"
#include "grpc/handler_frame.h"
#include "grpc/local_disk.h"
#include "quorvalent.pb.h"
#include "store/dir_cache.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using google::protobuf::Message;
using boost::asio::awaitable;

constexpr const char* kLogTarget = "cloudapi::grpc";
// Upper bound on records in one SubFilesReply: 250 entries leave as replies of 100, 100 and 50.
// RecordStream::kArenaBlock is sized for this count, so change the two together.
constexpr std::size_t kRecordsPerReply = 100;
constexpr std::size_t kTextsPerReply = 100;
// Upper bound of one read in get_meta_data. For a 100,000-byte prefix the first read asks for
// 65,536 bytes and, if that is filled, the second for the remaining 34,464.
constexpr std::size_t kMetaDataChunk = 65'536;
constexpr std::uint32_t kCreateFileFlags = 258;

// When set, takes the place of the process-wide file system; null means no override. It is atomic
// because a handler may load it on one thread while set_file_handlers_vfs stores on another.
std::atomic<VirtualFs*> g_test_vfs{nullptr};

// Handlers that work on the virtual file system fetch it once here and keep the pointer for the
// rest of the call, so a later swap of the override does not reach a call already running. The
// result can be null, and they answer that with no_file_system().
VirtualFs* handler_vfs() {
  if (auto* fs = g_test_vfs.load()) return fs;
  return process_vfs();
}

Status no_file_system() { return Status(StatusCode::Unavailable, "the file system is not ready yet"); }

template <class M>
const M& request_as(const Message& message) {
  return static_cast<const M&>(message);
}


// A name appended to a parent must stay one step below it.
std::optional<Status> refuse_escaping_name(std::string_view name) {
  // A leading slash or backslash, or a colon as second character, marks a name that would not hang
  // below its parent: "/etc", "\x" and "C:" are refused. The size test guards the read of name[1]
  // for a name of one character.
  const bool absolute = !name.empty() && (name.front() == '/' || name.front() == '\\' ||
                                          (name.size() >= 2 && name[1] == ':'));
  bool climbs = false;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final segment is closed too: in
  // "a/.." the ".." has no separator after it and is seen only at i == 4. The end test comes first
  // in the condition below, which keeps name[i] in range.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      // Whole segments are compared, so "..a" and "a..b" pass while "..", "a/.." and "a\..\b" are
      // refused.
      if (name.substr(start, i - start) == "..") climbs = true;
      start = i + 1;
    }
  }
  if (absolute || climbs)
    return Status(StatusCode::InvalidArgument, fmt::format("invalid name {}: it must stay inside its folder", name));
  return std::nullopt;
}

// The platform join of a parent and a name.
std::string join_name(std::string_view parent, std::string_view name) {
  std::string out(parent);
  // Adds a separator only where the parent does not already end in one: "/x" and "/x/" joined with
  // "a" both give "/x/a", and an empty parent gives "/a". The name itself is appended unchanged,
  // so any check on it has to happen before or after this call.
  if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += '/';
  out += name;
  return out;
}

// ---- streams ------------------------------------------------------------------------------

// The records of listed entries, 100 to a reply in order, each built as the connection pulls
// its reply: a listing holds one reply's records at a time, whatever its size. A reply written
// straight to the wire lives on an arena whose first block serves every reply of the stream.
class RecordStream final : public MessageStream {
 public:
  RecordStream(std::vector<EntryHandle> entries, TokenData caller, RecordContext context)
      : entries_(std::move(entries)), caller_(std::move(caller)), context_(std::move(context)), builder_(context_) {}
  // The path for a connection that wants message objects. An empty listing ends at once with
  // nullopt and yields no reply, rather than one empty reply. It moves the same pos_ as
  // append_next, so records already sent by one are not repeated by the other.
  awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override {
    if (pos_ >= entries_.size()) co_return std::nullopt;
    auto reply = std::make_unique<pb::SubFilesReply>();
    fill(*reply);
    co_return std::expected<MessagePtr, Status>(std::move(reply));
  }
  bool appends_wire_form() const override { return true; }
  // Serialises the next reply onto the end of `out`, keeping what is already there. True means a
  // reply was added, false that the entries are used up and `out` is untouched.
  awaitable<std::expected<bool, Status>> append_next(std::string& out) override {
    if (pos_ >= entries_.size()) co_return false;
    // Allocated on the first reply, so a stream that is empty or read through next() never pays
    // for the block.
    if (!block_) block_ = std::make_unique<char[]>(kArenaBlock);
    google::protobuf::ArenaOptions options;
    options.initial_block = block_.get();
    options.initial_block_size = kArenaBlock;
    // The arena lives for this call only, and does not own the block handed to it, so its
    // destruction at return frees the reply and leaves the block ready for the next call. The
    // reply therefore has to be serialised before this function returns, and no pointer to it may
    // be kept.
    google::protobuf::Arena arena(options);
    auto* reply = google::protobuf::Arena::CreateMessage<pb::SubFilesReply>(&arena);
    fill(*reply);
    reply->AppendToString(&out);
    co_return true;
  }

 private:
  // About what a reply of 100 records takes, so most replies need no block beyond it.
  static constexpr std::size_t kArenaBlock = 128 * 1024;

  // Shared by both reply paths. Takes the next records up to the limit and leaves pos_ at the
  // first unsent entry: with 250 entries `end` is 100, then 200, then 250. Both callers have
  // tested for the end beforehand, so a reply holds at least one record.
  void fill(pb::SubFilesReply& reply) {
    const std::size_t end = std::min(entries_.size(), pos_ + kRecordsPerReply);
    reply.mutable_sub_files()->Reserve(static_cast<int>(end - pos_));
    for (; pos_ < end; ++pos_) fill_record_for_caller(*reply.add_sub_files(), caller_, builder_, entries_[pos_]);
  }

  std::vector<EntryHandle> entries_;
  TokenData caller_;
  // Has to stay declared before builder_. Members are initialised in order of declaration, and the
  // constructor makes the builder from this member because its parameter has been moved from by
  // then.
  RecordContext context_;
  RecordBuilder builder_;
  std::size_t pos_ = 0;
  std::unique_ptr<char[]> block_;
};

// Sends one StringList per prepared slice, in order. Unlike RecordStream it holds the full set of
// texts from the start and supplies message objects through next().
class TextStream final : public MessageStream {
 public:
  explicit TextStream(std::vector<std::vector<std::string>> slices) : slices_(std::move(slices)) {}
  awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override {
    if (pos_ >= slices_.size()) co_return std::nullopt;
    auto reply = std::make_unique<pb::StringList>();
    // The strings are moved out, so a slice can be sent once; pos_ then steps past the emptied
    // slice.
    for (auto& text : slices_[pos_]) reply->add_values(std::move(text));
    ++pos_;
    co_return std::expected<MessagePtr, Status>(std::move(reply));
  }

 private:
  std::vector<std::vector<std::string>> slices_;
  std::size_t pos_ = 0;
};

// The caller and its record context are taken now: the stream outlives the call's context.
StreamReply record_stream(const HandlerContext& ctx, std::vector<EntryHandle> entries) {
  return StreamReply{{}, std::make_unique<RecordStream>(std::move(entries), ctx.caller, record_context(ctx))};
}

// ---- listing and search ---------------------------------------------------------------------

awaitable<Reply<StreamReply>> get_sub_files(HandlerContext& ctx, const pb::ListSubFileRequest& req) {
  // Opens the folder under a temporary directory handle, lists it through that handle, and drops
  // the handle again before answering. Records are not built here: the returned stream makes them
  // as replies are pulled.
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  const std::string path = ctx.path_in_root(req.path());
  auto folder = co_await find_by_path(*fs, path, false, true);
  if (!folder) co_return reply_error(folder.error());
  // Tested before a handle is taken, so a plain file is refused with nothing to undo.
  if (!entry_is_dir(**folder))
    co_return reply_error(Status(StatusCode::InvalidArgument, "can't open a file as directory: " + path));
  const auto requester = ctx.requester();
  const auto fh = next_fh(*fs);
  insert_into_fh_table(*fs, fh, requester, *folder);
  // Confirms that the handle just inserted can be found, since the listing below reaches the
  // folder by its number alone.
  if (!fs->fh_table->find(fh))
    co_return reply_error(Status(StatusCode::NotFound, fmt::format("read_dir fh {} not found in fh_table", fh)));
  log_fs_op(*fs, "read_dir", requester, {entry_full_path(**folder)}, std::nullopt, true);
  // An absent check_expires counts as true, so a client has to send false explicitly to turn the
  // expiry check off.
  auto listed = co_await read_dir_by_fh(*fs, fh, req.force_refresh(),
                                        req.has_check_expires() ? req.check_expires() : true, true);
  // Comes before the error test so that a failed listing gives up its handle as well; otherwise
  // each failure would leave an entry in the table.
  fs->fh_table->remove(fh);
  if (!listed) co_return reply_error(listed.error());
  co_return record_stream(ctx, std::move(*listed));
}

// Substring test that ignores case for ASCII letters only: "port" matches "Report.txt". Bytes
// outside A to Z are compared as they are, so accented letters match only in the same case. An
// empty search text is found at position 0 and matches every name.
bool name_matches(std::string_view name, std::string_view search_for) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
  };
  return lower(name).find(lower(search_for)) != std::string::npos;
}

// A search is run as the listing of a special folder. Its name is a prefix plus the search text,
// it hangs below the searched folder, and reading it produces the hits. The first search for a
// text creates the folder; a later one that still finds it at that path reuses it.
awaitable<Reply<StreamReply>> get_search_results(HandlerContext& ctx, const pb::SearchRequest& req) {
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  const auto requester = ctx.requester();
  const std::string searched = ctx.path_in_root(req.path());
  log_fs_op(*fs, "search_in", requester, {searched}, std::nullopt, false);
  auto folder = co_await find_by_path(*fs, searched, false, true);
  if (!folder) co_return reply_error(folder.error());
  // The same folder path serves a name search and a content search for one text, so the choice is
  // kept as a marker in the folder's custom data. On reuse the marker is set or cleared each time,
  // or the previous search's kind would carry over.
  const bool content_search = req.has_content_search() && req.content_search();
  const std::string folder_name = std::string(SearchFolderAPI::kPrefix) + req.search_for();
  const std::string search_path = join_path(searched, folder_name);
  if (auto existing = co_await find_by_path(*fs, search_path, false, true); existing) {
    if (content_search)
      set_locked_optional_text((*existing)->cells().custom_data, std::string(SearchFolderAPI::kContentSearchMarker));
    else
      clear_locked_optional_text((*existing)->cells().custom_data);
  } else {
    const SearchFolderAPI search_api;
    auto made = entry_new_qualified(
        new_entry(entry_full_path(**folder) + req.search_for(), folder_name, FileType::Directory, 0), search_api);
    // The parent is set before the entry is handed to the API and the local table, so whoever
    // finds it there sees it already attached.
    entry_set_parent(*made, *folder);
    if (content_search) set_locked_optional_text(made->cells().custom_data, std::string(SearchFolderAPI::kContentSearchMarker));
    // A failure here returns before the entry is put into local_entries, so that table does not
    // gain a folder its API has refused.
    if (auto added = entry_api(**folder)->add_root_entry(made); !added) co_return reply_error(added.error());
    // Stored under search_path, the same path that the lookup above and the read_dir below use.
    fs->local_entries->insert(search_path, made);
    // Only a cached listing takes the search folder: a listing of the search folder alone
    // would hide the searched folder's real children from later lookups.
    if (fs->dir_cache) (void)fs->dir_cache->add_child_to_cached_listing(searched, made, true);
  }
  auto results = co_await read_dir(std::nullopt, *fs, search_path, req.force_refresh(), true, false);
  if (!results) co_return reply_error(results.error());
  // A plain search keeps only results whose own name contains the text. Fuzzy and content searches
  // skip that test, because their hits need not carry the text in the name: a content search for
  // "invoice" may rightly return "scan01.pdf".
  std::vector<EntryHandle> kept;
  for (auto& entry : *results)
    if (req.fuzzy_match() || content_search || name_matches(entry_name(*entry), req.search_for()))
      kept.push_back(std::move(entry));
  co_return record_stream(ctx, std::move(kept));
}

// ---- lookups, metadata, space ---------------------------------------------------------------

awaitable<Reply<pb::QuorvalentFile>> find_file_by_path(HandlerContext& ctx, const pb::FindFileByPathRequest& req) {
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  const std::string& p = req.path();
  // A path that starts with a separator replaces the parent instead of being joined to it. With
  // parent "/a", "b" becomes "/a/b" but "/b" stays "/b"; with no parent, "b" is used alone. The
  // root mapping is applied to the result, so a replacing path is still taken under the caller's
  // root.
  const bool replaces = !p.empty() && (p.front() == '/' || p.front() == '\\');
  const std::string joined = replaces || req.parent_path().empty() ? p : join_name(req.parent_path(), p);
  auto entry = co_await find_by_path(*fs, ctx.path_in_root(joined), false, true);
  if (!entry) co_return reply_error(entry.error());
  co_return (caller_record(ctx, record_context(ctx), *entry));
}

awaitable<Reply<pb::GetMetaDataResult>> get_meta_data(HandlerContext& ctx, const pb::FileRequest& req) {
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  auto entry = co_await find_by_path(*fs, ctx.path_in_root(req.path()), false, true);
  if (!entry) co_return reply_error(entry.error());
  // Only a bounded prefix: EXIF sits at the front, and a large video must not fill memory.
  const std::uint64_t size = std::min<std::uint64_t>(entry_size(**entry), kExifReadLimit);
  Bytes content;
  std::uint64_t offset = 0;
  // A read may return less than was asked for: the offset advances by the bytes received, and the
  // next request is cut to what is left of the prefix.
  while (offset < size) {
    auto chunk = co_await entry_lazy_read(*entry, offset, std::min<std::uint64_t>(kMetaDataChunk, size - offset));
    if (!chunk) co_return reply_error(chunk.error());
    // An empty chunk ends the loop even if the stated size is not reached. Without this test the
    // offset would stop moving and the loop would not end.
    if (chunk->empty()) break;
    offset += chunk->size();
    content.insert(content.end(), chunk->begin(), chunk->end());
  }
  auto tags = read_exif_tags(content);
  if (!tags) co_return reply_error(Status(StatusCode::Internal, tags.error()));
  pb::GetMetaDataResult out;
  for (auto& [key, value] : *tags) (*out.mutable_metadata())[key] = std::move(value);
  co_return (std::move(out));
}

awaitable<Reply<pb::SpaceInfo>> get_space_info(HandlerContext& ctx, const pb::FileRequest& req) {
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  // Without an explicit force_refresh the request accepts a cached answer.
  auto space = co_await get_space_info_cached(*fs, ctx.requester(), ctx.path_in_root(req.path()),
                                              req.has_force_refresh() && req.force_refresh());
  if (!space) co_return reply_error(space.error());
  pb::SpaceInfo out;
  // Negative figures are raised to 0 before the cast. Cast directly, -1 would turn into
  // 18,446,744,073,709,551,615 and be shown as an enormous space.
  out.set_total_space(static_cast<std::uint64_t>(std::max<std::int64_t>(0, space->total)));
  out.set_used_space(static_cast<std::uint64_t>(std::max<std::int64_t>(0, space->used)));
  out.set_free_space(static_cast<std::uint64_t>(std::max<std::int64_t>(0, space->free)));
  co_return (std::move(out));
}

// ---- create, write, close -------------------------------------------------------------------

awaitable<Reply<pb::CreateFolderResult>> create_folder(HandlerContext& ctx, const pb::CreateFolderRequest& req) {
  // The parent is mapped under the root but the name is appended afterwards, unmapped. This test
  // is what keeps the joined path below that parent, so it has to come before the join.
  if (auto bad = refuse_escaping_name(req.folder_name())) co_return reply_error(*bad);
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  const std::string path = join_name(ctx.path_in_root(req.parent_path()), req.folder_name());
  auto made = co_await mkdir(ctx.requester(), *fs, path, true);
  if (!made) co_return reply_error(made.error());
  pb::CreateFolderResult out;
  *out.mutable_folder_created() = caller_record(ctx, record_context(ctx), *made);
  out.mutable_result()->set_success(true);
  out.mutable_result()->add_result_file_paths(entry_full_path(**made));
  co_return (std::move(out));
}

// Answers with a handle only. The client passes it to WriteToFile or WriteToFileStream for the
// content, and ends with CloseFile or with close_file set on a write.
awaitable<Reply<pb::CreateFileResult>> create_file_handler(HandlerContext& ctx, const pb::CreateFileRequest& req) {
  if (auto bad = refuse_escaping_name(req.file_name())) co_return reply_error(*bad);
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  const std::string path = join_name(ctx.path_in_root(req.parent_path()), req.file_name());
  auto fh = co_await create_file(ctx.requester(), *fs, path, kCreateFileFlags);
  if (!fh) co_return reply_error(fh.error());
  pb::CreateFileResult out;
  out.set_file_handle(*fh);
  co_return (std::move(out));
}

// Writes the first `length` bytes of the buffer; a length beyond the buffer is refused.
awaitable<std::expected<std::uint64_t, Status>> write_one(const HandlerContext& ctx, VirtualFs& fs,
                                                          const pb::WriteFileRequest& req) {
  // Has to precede the copy below, which reads `length` bytes from the buffer. With a buffer of 4
  // bytes, a length of 3 writes the first 3 and a length of 10 is refused.
  if (req.length() > req.buffer().size())
    co_return reply_error(Status(StatusCode::InvalidArgument,
                            fmt::format("length {} is larger than the buffer of {} bytes", req.length(),
                                        req.buffer().size())));
  // Only the error matters here: the caller must own the handle before anything is written through
  // it. The write itself goes by the number from the request.
  auto open = ctx.own_handle(fs, req.file_handle());
  if (!open) co_return reply_error(open.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(req.buffer().data());
  Bytes bytes(data, data + req.length());
  auto written = co_await fs_write(fs, req.file_handle(), req.start_pos(), std::move(bytes));
  if (!written) co_return reply_error(written.error());
  // Reached only after a successful write. When the write fails this function leaves the handle
  // open, so the client can still use or close it. When the close fails the reply is that error,
  // although the bytes had been accepted.
  if (req.close_file()) {
    auto closed = co_await close_file(fs, req.file_handle(), kCloseUploadAtOnce, true);
    if (!closed) co_return reply_error(closed.error());
  }
  co_return *written;
}

awaitable<Reply<pb::WriteFileResult>> write_to_file(HandlerContext& ctx, const pb::WriteFileRequest& req) {
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  auto written = co_await write_one(ctx, *fs, req);
  if (!written) co_return reply_error(written.error());
  pb::WriteFileResult out;
  out.set_bytes_written(*written);
  co_return (std::move(out));
}

// Each message goes through write_one with its own handle, position and length, so the checks are
// repeated per message. The reply gives the sum, 10 for writes of 4 and 6 bytes. An error ends the
// call without a total, and the writes before it are not undone here.
awaitable<Reply<pb::WriteFileResult>> write_to_file_stream(HandlerContext& ctx, MessageStream& requests) {
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  std::uint64_t total = 0;
  while (true) {
    auto item = co_await requests.next();
    // `item` has two layers: an empty optional is the normal end of the client's stream, while an
    // error inside it means the stream broke and is passed on.
    if (!item) break;
    if (!*item) co_return reply_error(item->error());
    // Unwraps the optional, the expected and the message pointer in turn. static_cast makes no
    // check, so the stream has to carry WriteFileRequest messages.
    const auto& req = static_cast<const pb::WriteFileRequest&>(***item);
    auto written = co_await write_one(ctx, *fs, req);
    if (!written) co_return reply_error(written.error());
    total += *written;
    // A message that closes the file is the last one read; whatever the client sends after it is
    // ignored.
    if (req.close_file()) break;
  }
  pb::WriteFileResult out;
  out.set_bytes_written(total);
  co_return (std::move(out));
}

awaitable<Reply<pb::FileOperationResult>> close_file_handler(HandlerContext& ctx, const pb::CloseFileRequest& req) {
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  // Closing a handle that is gone is no failure; a handle of another caller or of the mount is
  // answered as gone too, and stays open.
  if (auto open = ctx.own_handle(*fs, req.file_handle()); !open) {
    // NotFound falls through to the success reply, which makes a repeated close harmless to the
    // client. Other errors are reported.
    if (open.error().code != StatusCode::NotFound) co_return reply_error(open.error());
  } else {
    auto closed = co_await close_file(*fs, req.file_handle(), 0, true);
    if (!closed) co_return reply_error(closed.error());
  }
  pb::FileOperationResult out;
  out.set_success(true);
  co_return (std::move(out));
}

// ---- delete, rename, copy, move -------------------------------------------------------------

pb::FileOperationResult success_result() {
  pb::FileOperationResult out;
  out.set_success(true);
  return out;
}

// A path with no parent or whose parent is "/" is the virtual root or an account's folder.
std::optional<Status> refuse_root_level(std::string_view path) {
  // For "/drive" the parent is "/", so it is refused; for "/drive/a" it is "/drive", so it passes.
  // Callers hand in the mapped path, so a caller rooted deeper may delete an item that looks
  // top-level to it.
  const auto parent = path_parent(slash_form(path));
  if (!parent || paths_equal(*parent, "/"))
    return Status(StatusCode::PermissionDenied, "Cannot delete files in root directory");
  return std::nullopt;
}

// Serves both single deletes, which differ only in the flag passed on to delete_entry. The path is
// mapped and tested before the file system is touched. A missing entry is an error here, whereas
// delete_many skips it.
awaitable<Reply<pb::FileOperationResult>> delete_one(HandlerContext& ctx, const pb::FileRequest& req,
                                                     bool permanently) {
  auto mapped = ctx.changeable_path_in_root(req.path());
  if (!mapped) co_return reply_error(mapped.error());
  const std::string path = std::move(*mapped);
  if (auto root = refuse_root_level(path)) co_return reply_error(*root);
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  auto entry = co_await find_by_path(*fs, path, false, true);
  if (!entry) co_return reply_error(entry.error());
  auto deleted = co_await delete_entry(ctx.requester(), *fs, *entry, true, true, permanently);
  if (!deleted) co_return reply_error(deleted.error());
  co_return (success_result());
}

awaitable<Reply<pb::FileOperationResult>> delete_file(HandlerContext& ctx, const pb::FileRequest& req) {
  co_return co_await delete_one(ctx, req, false);
}
awaitable<Reply<pb::FileOperationResult>> delete_file_permanently(HandlerContext& ctx, const pb::FileRequest& req) {
  co_return co_await delete_one(ctx, req, true);
}

// Maps and tests the full list before deleting: one path that is refused fails the batch while
// nothing has been removed yet.
awaitable<Reply<pb::FileOperationResult>> delete_many(HandlerContext& ctx, const pb::MultiFileRequest& req,
                                                      bool permanently) {
  std::vector<std::string> paths;
  for (const auto& p : req.path()) {
    auto mapped = ctx.changeable_path_in_root(p);
    if (!mapped) co_return reply_error(mapped.error());
    paths.push_back(std::move(*mapped));
    if (auto root = refuse_root_level(paths.back())) co_return reply_error(*root);
  }
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  // Paths that do not exist are skipped, as the batch delete of a vanished item would.
  std::vector<std::string> present;
  for (auto& p : paths)
    if (co_await find_by_path(*fs, p, false, true)) present.push_back(std::move(p));
  // If none of the paths was found there is nothing to delete, and the reply is still success.
  if (!present.empty()) {
    auto deleted = co_await delete_paths(ctx.requester(), *fs, std::move(present), true, permanently);
    if (!deleted) co_return reply_error(deleted.error());
  }
  co_return (success_result());
}

awaitable<Reply<pb::FileOperationResult>> delete_files(HandlerContext& ctx, const pb::MultiFileRequest& req) {
  co_return co_await delete_many(ctx, req, false);
}
awaitable<Reply<pb::FileOperationResult>> delete_files_permanently(HandlerContext& ctx,
                                                                   const pb::MultiFileRequest& req) {
  co_return co_await delete_many(ctx, req, true);
}

awaitable<Reply<pb::FileOperationResult>> rename_file(HandlerContext& ctx, const pb::RenameFileRequest& req) {
  if (auto bad = refuse_escaping_name(req.new_name())) co_return reply_error(*bad);
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  auto mapped = ctx.changeable_path_in_root(req.the_file_path());
  if (!mapped) co_return reply_error(mapped.error());
  const std::string path = std::move(*mapped);
  // The new path is built from the parent of the mapped path, so the entry stays in its folder:
  // "/drive/a/old.txt" renamed to "new.txt" becomes "/drive/a/new.txt".
  const auto parent = path_parent(slash_form(path));
  if (!parent) co_return reply_error(Status(StatusCode::NotFound, "parent not found"));
  const std::string new_path = join_name(*parent, req.new_name());
  auto renamed = co_await rename_path(ctx.requester(), *fs, path, new_path, true);
  if (!renamed) co_return reply_error(renamed.error());
  auto out = success_result();
  // The rename is already done, so a failed lookup is not reported as an error; the reply then
  // carries the requested path instead of the entry's own.
  auto entry = co_await find_by_path(*fs, new_path, false, true);
  out.add_result_file_paths(entry ? entry_full_path(**entry) : slash_form(new_path));
  co_return (std::move(out));
}

// nullopt means the client named no policy, which is different from Overwrite: in copy_or_move the
// mere presence of a policy decides how a move is carried out. Of the values sent, 1 is Rename, 2
// is Skip, and the rest, 0 included, are Overwrite.
std::optional<ConflictPolicy> conflict_policy_of(bool has, int value) {
  if (!has) return std::nullopt;
  if (value == 1) return ConflictPolicy::Rename;
  if (value == 2) return ConflictPolicy::Skip;
  return ConflictPolicy::Overwrite;
}

// Lets copy_or_move ask the same question of both request types. The branch not taken is discarded
// at compile time, so a copy request needs no such accessor.
template <class Req>
bool move_across_clouds(const Req& req) {
  if constexpr (std::is_same_v<Req, pb::MoveFileRequest>) {
    return req.move_across_clouds();
  } else {
    return false;
  }
}

// Shared body of CopyFile and MoveFile. It maps the sources, refuses the root as destination, then
// takes one of three routes: move_entries, one rename per source, or copy_entries. A source that
// cannot be mapped fails the request before anything is copied or moved.
template <class Req>
awaitable<Reply<pb::FileOperationResult>> copy_or_move(HandlerContext& ctx, const Req& req, bool is_move) {
  std::vector<std::string> sources;
  for (const auto& p : req.the_file_paths()) {
    // A copy only reads its sources; a move takes them away.
    std::expected<std::string, Status> mapped = ctx.path_in_root(p);
    if (is_move) mapped = ctx.changeable_path_in_root(p);
    if (!mapped) co_return reply_error(mapped.error());
    sources.push_back(std::move(*mapped));
  }
  const std::string dest = ctx.path_in_root(req.dest_path());
  // Looks at the mapped destination. A client that sends "/" is refused when its root is "/", but
  // a caller rooted at "/drive/x" means that folder and may put files there.
  if (paths_equal(slash_form(dest), "/"))
    co_return reply_error(Status(StatusCode::PermissionDenied,
                            is_move ? "Cannot move files to root directory" : "Cannot copy files to root directory"));
  VirtualFs* fs = handler_vfs();
  if (!fs) co_return reply_error(no_file_system());
  // A move with a conflict policy or the across-clouds flag needs move_entries, since rename_path
  // is given neither. A move with neither takes the rename route, and a copy makes this false
  // whatever its policy.
  const bool layer_move = is_move && (req.has_conflict_policy() || move_across_clouds(req));
  if (layer_move) {
    // A policy or a move across accounts goes through the layer's move, which hands a move
    // into another account to a copy task with the policy.
    auto moved = co_await move_entries(ctx.requester(), *fs, std::move(sources), dest, true,
                                       conflict_policy_of(req.has_conflict_policy(), req.conflict_policy()),
                                       req.has_handle_conflict_recursively() && req.handle_conflict_recursively(),
                                       move_across_clouds(req));
    if (!moved) co_return reply_error(moved.error());
  } else if (is_move) {
    // A move is a rename into the destination folder; the layer turns one into another
    // account into a copy task.
    for (const auto& source : sources) {
      // The last part of the source path is kept as the name in the destination: "/d/a/x.txt"
      // moved to "/d/b" is renamed to "/d/b/x.txt".
      const auto name = path_name(slash_form(source));
      if (!name) co_return reply_error(Status(StatusCode::NotFound, "parent not found for path" + source));
      auto moved = co_await rename_path(ctx.requester(), *fs, source, join_name(dest, *name), true);
      // Sources are handled in order and the first error ends the call; those renamed before it
      // stay in their new place.
      if (!moved) co_return reply_error(moved.error());
    }
  } else {
    auto done = co_await copy_entries(*fs, ctx.requester(), std::move(sources), dest, false,
                                      req.has_handle_conflict_recursively() && req.handle_conflict_recursively(),
                                      conflict_policy_of(req.has_conflict_policy(), req.conflict_policy()));
    if (!done) co_return reply_error(done.error());
  }
  co_return (success_result());
}

awaitable<Reply<pb::FileOperationResult>> copy_file(HandlerContext& ctx, const pb::CopyFileRequest& req) {
  co_return co_await copy_or_move(ctx, req, false);
}
awaitable<Reply<pb::FileOperationResult>> move_file(HandlerContext& ctx, const pb::MoveFileRequest& req) {
  co_return co_await copy_or_move(ctx, req, true);
}

// ---- local disk -----------------------------------------------------------------------------

awaitable<Reply<StreamReply>> local_get_sub_files(HandlerContext& ctx, const pb::LocalGetSubFilesRequest& req) {
  // A token confined to a folder of the virtual file system has no root on the host disk to be
  // held to, so it is refused outright.
  if (token_is_rooted(ctx.caller)) co_return reply_error(StatusCode::PermissionDenied, std::string(kRootedNoHostDisk));
  const std::string root = local_disk_root(LOCAL_ROOT());
  const std::string parent = req.parent_folder();
  const bool folder_only = req.folder_only();
  // Disk access may block, so it runs off the coroutine's own thread. The lambda captures by
  // reference, which holds because the coroutine stays suspended, and its locals alive, until the
  // work is done.
  auto texts = co_await spawn_blocking([&] { return local_sub_files(root, parent, folder_only); });
  if (!texts) co_return reply_error(texts.error());
  // The texts are complete before the first reply goes out; slicing limits the size of each
  // message, not the memory held.
  co_return StreamReply{{}, std::make_unique<TextStream>(text_slices(*texts, kTextsPerReply))};
}

awaitable<Reply<pb::LocalCreateFolderResult>> local_create_folder_handler(HandlerContext& ctx,
                                                                          const pb::LocalCreateFolderRequest& req) {
  // The frame tested the right to create folders; browsing the disk needs the listing right too.
  if (auto denied = check_permission(ctx.caller, &TokenPerms::allow_list_local)) co_return reply_error(*denied);
  if (token_is_rooted(ctx.caller)) co_return reply_error(StatusCode::PermissionDenied, std::string(kRootedNoHostDisk));
  const std::string root = local_disk_root(LOCAL_ROOT());
  const std::string parent = req.parent_folder();
  const std::string name = req.folder_name();
  auto made = co_await spawn_blocking([&] { return local_create_folder(root, parent, name); });
  pb::LocalCreateFolderResult out;
  // A failed creation is reported inside the reply: the call itself succeeds, with success false
  // and the reason in the message. Only the permission tests above answer with an error status.
  out.set_success(made.has_value());
  if (made)
    out.set_detail(*made);
  else
    out.set_message(made.error().message());
  co_return (std::move(out));
}

// Reports no drive letters, whatever the request; has_drive_letters answers false to match, so the
// two have to change together.
awaitable<Reply<pb::StringList>> get_available_drive_letters(HandlerContext&, const Message&) {
  co_return (pb::StringList{});
}

awaitable<Reply<pb::Check2FAStatusResult>> has_drive_letters(HandlerContext&, const Message&) {
  pb::Check2FAStatusResult out;
  out.set_result(false);
  co_return (std::move(out));
}

// The work of a method whose calls go to the request log (Rep: StreamReply for a stream).
template <class Req, class Rep>
UnaryWork<Req, Rep> logged(std::string_view method, awaitable<Reply<Rep>> (*work)(HandlerContext&, const Req&)) {
  // The lambda keeps `method` as a view without owning the text, so it has to outlive the
  // registered handler; the string literals used in add_file_handlers do.
  return [method, work](HandlerContext& ctx, const Req& req) -> awaitable<Reply<Rep>> {
    Reply<Rep> reply = co_await work(ctx, req);
    // Logged after the work, so failures are recorded too, with null standing for success. For a
    // stream this is the moment the stream is handed over, before its records are built or sent.
    // The pointer refers to the local reply, hence the call before the return.
    log_call(ctx, method, reply ? nullptr : &reply.error());
    co_return reply;
  };
}

}  // namespace

// Null removes the override, and handlers go back to process_vfs() from their next call.
void set_file_handlers_vfs(VirtualFs* fs) { g_test_vfs.store(fs); }
// This and the two functions below open the file-local helpers to other code, so that it works on
// the same file system, answers with the same status and applies the same rule to names.
VirtualFs* file_handlers_vfs() { return handler_vfs(); }
Status file_system_not_ready() { return no_file_system(); }
std::optional<Status> refuse_name_leaving_folder(std::string_view name) { return refuse_escaping_name(name); }

void add_file_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  using pb::FileOperationResult;
  // The name is given twice for a logged method: the first registers it, the second is what the
  // log shows. Keep them equal, as the compiler does not compare them.
  register_server_stream<pb::ListSubFileRequest>(service, env, "GetSubFiles", logged("GetSubFiles", get_sub_files));
  // Not wrapped in logged(); the handler records the search itself through log_fs_op.
  register_server_stream<pb::SearchRequest>(service, env, "GetSearchResults", get_search_results);
  register_unary<pb::FindFileByPathRequest, pb::QuorvalentFile>(service, env, "FindFileByPath", find_file_by_path);
  register_unary<pb::FileRequest, pb::GetMetaDataResult>(service, env, "GetMetaData", get_meta_data);
  register_unary<pb::FileRequest, pb::SpaceInfo>(service, env, "GetSpaceInfo", get_space_info);
  register_unary<pb::CreateFolderRequest, pb::CreateFolderResult>(service, env, "CreateFolder",
                                                                  logged("CreateFolder", create_folder));
  register_unary<pb::CreateFileRequest, pb::CreateFileResult>(service, env, "CreateFile", create_file_handler);
  register_unary<pb::WriteFileRequest, pb::WriteFileResult>(service, env, "WriteToFile", write_to_file);
  // The handler pulls the requests from the stream itself, so only the reply type is named here.
  register_client_stream<pb::WriteFileResult>(service, env, "WriteToFileStream", write_to_file_stream);
  register_unary<pb::CloseFileRequest, FileOperationResult>(service, env, "CloseFile", close_file_handler);
  register_unary<pb::FileRequest, FileOperationResult>(service, env, "DeleteFile", logged("DeleteFile", delete_file));
  register_unary<pb::FileRequest, FileOperationResult>(service, env, "DeleteFilePermanently", delete_file_permanently);
  register_unary<pb::MultiFileRequest, FileOperationResult>(service, env, "DeleteFiles", delete_files);
  register_unary<pb::MultiFileRequest, FileOperationResult>(service, env, "DeleteFilesPermanently",
                                                            delete_files_permanently);
  register_unary<pb::RenameFileRequest, FileOperationResult>(service, env, "RenameFile",
                                                             logged("RenameFile", rename_file));
  register_unary<pb::CopyFileRequest, FileOperationResult>(service, env, "CopyFile", copy_file);
  register_unary<pb::MoveFileRequest, FileOperationResult>(service, env, "MoveFile", logged("MoveFile", move_file));
  register_server_stream<pb::LocalGetSubFilesRequest>(service, env, "LocalGetSubFiles", local_get_sub_files);
  register_unary<pb::LocalCreateFolderRequest, pb::LocalCreateFolderResult>(service, env, "LocalCreateFolder",
                                                                            local_create_folder_handler);
  // Registered with the base Message type because this handler and the next ignore the request.
  register_unary<Message, pb::StringList>(service, env, "GetAvailableDriveLetters", get_available_drive_letters);
  register_unary<Message, pb::Check2FAStatusResult>(service, env, "HasDriveLetters", has_drive_letters);
}

}  // namespace qv::grpc
