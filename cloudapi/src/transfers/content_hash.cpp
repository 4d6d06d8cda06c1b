// Digests use OpenSSL's incremental EVP states; the content is never held as a whole, only one
// read (16 MiB for whole-content digests, one block for block digests) or one HTTP chunk.
// Providers that serve content from download addresses are hashed from one range stream per
// attempt, resumed at the bytes reached; five failed attempts are forgiven per computation.
#include "transfers/content_hash.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <mutex>
#include <variant>

#include "api/download_task_info.h"
#include "api/remote_rpc/remote_rpc_api.h"
#include "core/task_events.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/copy_spool.h"
#include "net/http_client.h"
#include "transfers/upload_workers.h"

namespace qv {

namespace {

constexpr std::uint64_t kWholeReadLength = 16ULL * 1024 * 1024;
// Counted over a whole feed_entry_stream call and not reset by progress: failures 1 to 5 are
// followed by a pause and a new attempt, the 6th ends the call.
constexpr int kStreamRetries = 5;
constexpr std::chrono::milliseconds kStreamRetryPause{200};

std::mutex g_stream_clock_mutex;
// Null stands for the system clock. The pointer is copied out under the mutex, so a running stream
// keeps the clock it began with when another is set.
std::shared_ptr<const AsyncClock> g_stream_clock;

std::shared_ptr<const AsyncClock> stream_clock() {
  std::lock_guard lock(g_stream_clock_mutex);
  return g_stream_clock ? g_stream_clock : system_async_clock();
}

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// Owns one OpenSSL digest context, freed in the destructor; copying is disabled because two owners
// would free the same context.
struct Md {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md;
  explicit Md(const EVP_MD* m) : md(m) { EVP_DigestInit_ex(ctx, md, nullptr); }
  ~Md() { EVP_MD_CTX_free(ctx); }
  Md(const Md&) = delete;
  Md& operator=(const Md&) = delete;
  void update(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::vector<unsigned char> finish_raw() {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    // The buffer has room for the largest digest and is cut to the real length: 16 bytes for MD5,
    // 20 for SHA-1.
    out.resize(n);
    // Starts the same algorithm afresh, so one object can digest block after block.
    EVP_DigestInit_ex(ctx, md, nullptr);
    return out;
  }
  std::string finish_hex() {
    auto raw = finish_raw();
    return hex(raw.data(), static_cast<unsigned>(raw.size()));
  }
};

}  // namespace

// The limits are inclusive: exactly 128 MiB gives 256 KiB blocks, 512 of them, while one byte more
// gives 512 KiB blocks.
std::uint64_t pikpak_block_size(std::uint64_t size) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  if (size <= 128 * MiB) return 256 * 1024;
  if (size <= 256 * MiB) return 512 * 1024;
  if (size <= 512 * MiB) return MiB;
  return 2 * MiB;
}

// Two digests run side by side. For PikPakSha1, whole takes in the digests of the blocks and not
// the content; for Md5 with a block size, whole takes the content while block yields the list of
// block hashes. Missing is the number of bytes that still complete the current block.
struct ContentHasher::State {
  HashType kind;
  std::optional<std::uint64_t> block_size;
  Md whole;
  Md block;
  std::uint64_t missing = 0;
  bool block_started = false;
  std::vector<std::string> blocks;
  // PikPakSha1 derives its block size from total and ignores the one passed in; only Md5 uses the
  // argument, other kinds drop it. The member order matters, since missing is initialised from
  // block_size.
  State(HashType k, std::optional<std::uint64_t> b, std::uint64_t total)
      : kind(k),
        block_size(k == HashType::PikPakSha1 ? std::optional<std::uint64_t>(pikpak_block_size(total))
                                             : (k == HashType::Md5 ? b : std::nullopt)),
        whole(k == HashType::Md5 ? EVP_md5() : EVP_sha1()),
        block(k == HashType::Md5 ? EVP_md5() : EVP_sha1()),
        missing(block_size.value_or(0)) {}
  void end_block() {
    if (kind == HashType::PikPakSha1) {
      auto raw = block.finish_raw();
      // The raw 20 bytes go in, not their hex text; hex would give a different final hash.
      whole.update(raw.data(), raw.size());
    } else {
      blocks.push_back(block.finish_hex());
    }
    missing = *block_size;
    block_started = false;
  }
};

ContentHasher::ContentHasher(HashType kind, std::optional<std::uint64_t> block_size, std::uint64_t total)
    : s_(std::make_unique<State>(kind, block_size, total)) {}
ContentHasher::~ContentHasher() = default;

// With blocks, one read is one block, so 100 MiB hashed as PikPakSha1 is read in 256 KiB steps;
// without blocks it is 16 MiB.
std::uint64_t ContentHasher::read_length() const { return s_->block_size.value_or(kWholeReadLength); }

void ContentHasher::update(const std::uint8_t* data, std::size_t n) {
  if (s_->kind != HashType::PikPakSha1) s_->whole.update(data, n);
  if (!s_->block_size) return;
  while (n > 0) {
    // Input need not line up with blocks. With blocks of 4 bytes, a first update of 10 is cut into
    // 4, 4 and 2: two blocks end, and missing is left at 2 for the next call.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, s_->missing));
    s_->block.update(data, piece);
    s_->block_started = true;
    s_->missing -= piece;
    data += piece;
    n -= piece;
    if (s_->missing == 0) s_->end_block();
  }
}

ContentHash ContentHasher::finish() {
  // Closes a shorter last block. The flag keeps content that ends on a boundary from gaining an
  // empty block: 8 bytes in blocks of 4 give two, not three. Empty content gives none.
  if (s_->block_size && s_->block_started) s_->end_block();
  ContentHash out;
  out.hash = s_->whole.finish_hex();
  // PikPakSha1 comes out in upper case and without block hashes; the other kinds stay in lower
  // case and hand over their list.
  if (s_->kind == HashType::PikPakSha1) {
    std::transform(out.hash.begin(), out.hash.end(), out.hash.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  } else {
    out.block_hashes = std::move(s_->blocks);
  }
  return out;
}

void set_hash_stream_clock(std::shared_ptr<const AsyncClock> clock) {
  std::lock_guard lock(g_stream_clock_mutex);
  g_stream_clock = std::move(clock);
}

// True only for content served from a download address, when the provider does not ask for the
// multithreaded downloader in copies and the entry has no local entry. A link is also refused when
// its target has both a source reference and a linked entry of its own.
bool hash_via_download_stream(const Entry& entry) {
  auto api = entry_api(entry);
  if (!api || api->data_source_type() != DataSourceType::HttpUrl) return false;
  if (api->downloader_config().use_multithread_downloader_for_copy) return false;
  if (entry_local_entry(entry)) return false;
  if (EntryHandle target = entry_target_link(entry); target && entry_source_ref(*target) && entry_linked_entry(*target)) {
    return false;
  }
  return true;
}

// Hands the content to consumer in order, each byte once. Every attempt asks for the range from
// offset to the end, and offset moves only after a chunk was consumed: if 100 bytes break off at
// 40, the next request starts at 40 and asks for 60. An entry of size 0 succeeds without a
// request.
ApiTask<void> feed_entry_stream(EntryHandle entry, UploadTaskHandle task, const StreamConsumer& consumer) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<Requester> callers;
  if (task) callers.push_back(task->requester);
  // The record leaves ACTIVE_DOWNLOAD_TASKS with the guard, on every way out.
  auto [record, guard] = new_download_task_info(ACTIVE_DOWNLOAD_TASKS(), *entry, false, std::move(callers));
  const auto clock = stream_clock();
  const std::uint64_t expected = entry_size(*entry);
  std::uint64_t offset = 0;
  int failures = 0;
  std::optional<AppError> last_error;
  // Without a task there is nothing to cancel. It is asked before each attempt and before each
  // chunk, so a cancel takes effect at the next chunk at the latest.
  auto cancelled = [&] { return task && upload_task_status(*task).is(TransferState::Cancel); };

  while (offset < expected) {
    if (cancelled()) co_return fail(ErrorKind::GeneralFailure, "hashing cancelled");
    auto opened = co_await read_from_url(std::nullopt, entry, offset, expected - offset, false);
    if (!opened) {
      last_error = opened.error();
      if (++failures > kStreamRetries) break;
      co_await clock->sleep(kStreamRetryPause);
      continue;
    }
    UrlRangeBody body(std::move(*opened), offset, expected - offset);
    bool errored = false;
    for (;;) {
      if (cancelled()) co_return fail(ErrorKind::GeneralFailure, "hashing cancelled");
      // Races the next chunk against a timer; index 1 means that the timer won. The timer starts
      // anew for each chunk, so it limits silence and not the whole transfer, and the throttling
      // waits below do not count towards it.
      std::variant<Result<std::optional<std::string>>, std::monostate> item =
          co_await (body.next() || clock->sleep(kHashStreamInactivity));
      if (item.index() == 1) {
        last_error = AppError(ErrorKind::GeneralFailure,
                              fmt::format("stream_entry_for_hash inactivity timeout at offset {}", offset));
        errored = true;
        break;
      }
      auto& chunk = std::get<0>(item);
      if (!chunk) {
        last_error = AppError(ErrorKind::GeneralFailure, fmt::format("stream_entry_for_hash stream error at offset {}: {}",
                                                                     offset, chunk.error().message()));
        errored = true;
        break;
      }
      // An empty optional is the regular end of the body; whether enough bytes came is decided
      // after the loop.
      if (!*chunk) break;
      const std::string& bytes = **chunk;
      if (bytes.empty()) continue;
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      consumer(data, bytes.size());
      // A cross-account copy keeps what it streams, so that its upload need not read it again.
      if (task) co_await copy_spool_write_stream(*task, std::span(data, bytes.size()), offset);
      // Advanced after the spool write, which needs the position where this chunk starts, and
      // before the progress report, which needs the position reached.
      offset += bytes.size();
      if (task) co_await update_transferred_bytes(task, offset);
      co_await throttle_download(bytes.size());
      record->downloaded.fetch_add(bytes.size());
      co_await throttler_consume(record->speed, bytes.size());
    }
    // Having all bytes counts as success, even if the last wait ended in a timeout or a stream
    // error.
    if (offset >= expected) break;
    ++failures;
    if (failures > kStreamRetries) {
      // The body ended cleanly but too early, so no error describes this attempt; otherwise the
      // one recorded above is kept.
      if (!errored) {
        last_error = AppError(ErrorKind::GeneralFailure,
                              fmt::format("stream_entry_for_hash short stream: got {}/{} bytes", offset, expected));
      }
      break;
    }
    co_await clock->sleep(kStreamRetryPause);
  }
  if (offset < expected) {
    co_return fail(last_error ? *last_error
                              : AppError(ErrorKind::GeneralFailure,
                                         fmt::format("stream_entry_for_hash failed: got {}/{} bytes", offset, expected)));
  }
  co_return Result<void>{};
}

ApiTask<ContentHash> hash_entry_content(EntryHandle entry, UploadTaskHandle task, HashType kind,
                                        std::optional<std::uint64_t> block_size) {
  ContentHasher hasher(kind, block_size, entry_size(*entry));
  if (hash_via_download_stream(*entry)) {
    // The lambda refers to the local hasher, which is sound because the feed is awaited to its end
    // here.
    auto fed = co_await feed_entry_stream(entry, task, [&](const std::uint8_t* d, std::size_t n) { hasher.update(d, n); });
    if (!fed) co_return fail(fed.error());
    co_return hasher.finish();
  }
  std::uint64_t offset = 0;
  // The size is asked again on each turn, so a change during the reads moves the end.
  while (offset < entry_size(*entry)) {
    if (task && upload_task_status(*task).is(TransferState::Cancel)) {
      co_return fail(ErrorKind::GeneralFailure, "hashing cancelled");
    }
    auto chunk = co_await entry_lazy_read(entry, offset, hasher.read_length());
    if (!chunk) co_return fail(chunk.error());
    // An empty read also ends the loop, which could otherwise repeat at the same offset without
    // end.
    if (chunk->empty()) break;
    hasher.update(chunk->data(), chunk->size());
    if (task) co_await copy_spool_write_stream(*task, std::span(chunk->data(), chunk->size()), offset);
    offset += chunk->size();
    if (task) co_await update_transferred_bytes(task, offset);
  }
  co_return hasher.finish();
}

// Follows the links to the last entry and looks up its id: for A linked to B linked to C, the id
// of C decides. An entry without a link is looked up by its own.
bool entry_hashes_distrusted(const Entry& entry) {
  EntryHandle base;
  for (EntryHandle next = entry_linked_entry(entry); next; next = entry_linked_entry(*next)) base = next;
  const std::string id = base ? entry_id(*base) : entry_id(entry);
  return HASH_STREAM_STATE().contains(id);
}

std::optional<std::string> cached_entry_hash(const Entry& entry, HashType kind) {
  return entry.cells().hashes.read([&](const std::map<HashType, std::string>& m) -> std::optional<std::string> {
    auto it = m.find(kind);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

namespace {

// The hash of an incoming remote upload's content, from its client: the hash it came with, or
// one the client computes on its side. Nothing: the content is to be hashed here.
ApiTask<std::optional<ContentHash>> remote_client_hash(const EntryHandle& entry, const EntryHandle& linked, HashType kind,
                                                       const UploadTaskHandle& task,
                                                       std::optional<std::uint64_t> block_size) {
  auto api = entry_api(*linked);
  if (!api || api->api_name() != QuorvalentRemoteRpcAPI::kName) co_return std::optional<ContentHash>();
  // A cached hash carries no block hashes, so it can answer only when none are wanted.
  if (!block_size) {
    if (auto known = cached_entry_hash(*linked, kind)) {
      insert_file_hash(entry->cells().hashes, kind, *known);
      co_return ContentHash{*known, {}};
    }
  }
  const std::string upload_id = entry_id(*linked);
  auto session = find_remote_channel(upload_id);
  if (!session || !session->client_can_calculate_hashes) co_return std::optional<ContentHash>();
  // Gives up this reference before the wait below, so the session is not held while the client
  // computes.
  session.reset();
  const auto wire = static_cast<std::int32_t>(kind) + 1;
  std::optional<std::uint32_t> wire_block;
  // Only Md5 uses a block size given by the caller, so other kinds send none.
  if (kind == HashType::Md5 && block_size) wire_block = static_cast<std::uint32_t>(*block_size);
  std::function<std::uint64_t()> progress;
  if (task) progress = [task] { return upload_task_transferred_bytes(*task); };
  auto answer = co_await request_remote_hash(upload_id, wire, wire_block, std::move(progress));
  if (!answer) co_return fail(answer.error());
  // An answer without a value is not a failure: the caller goes on to hash the content here.
  if (!*answer) co_return std::optional<ContentHash>();
  insert_file_hash(linked->cells().hashes, kind, (*answer)->hash);
  insert_file_hash(entry->cells().hashes, kind, (*answer)->hash);
  // The hash is moved out last, after both entries have received it.
  co_return ContentHash{std::move((*answer)->hash), std::move((*answer)->block_hashes)};
}

}  // namespace

// A linked entry without a local one first asks the remote client, then hands over to the entry it
// links to, where the cache and trust checks are made. Any other entry answers from its cache if
// allowed, or else has open handles flushed, its content hashed and the result stored.
ApiTask<ContentHash> stream_entry_for_hash(EntryHandle entry, HashType kind, UploadTaskHandle task,
                                           std::optional<std::uint64_t> block_size) {
  auto local = entry_local_entry(*entry);
  EntryHandle linked = entry_linked_entry(*entry);
  if (linked && !local) {
    // Entered for an error as well as for a hash; only a successful but empty answer falls through
    // to the recursion.
    if (auto answered = co_await remote_client_hash(entry, linked, kind, task, block_size); !answered || *answered) {
      if (!answered) co_return fail(answered.error());
      co_return std::move(**answered);
    }
    auto result = co_await stream_entry_for_hash(linked, kind, task, block_size);
    // Stored at each level on the way back, so the next request for this hash can be answered
    // nearer the start of the chain.
    if (result) insert_file_hash(entry->cells().hashes, kind, result->hash);
    co_return result;
  }
  if (!entry_hashes_distrusted(*entry) && !block_size) {
    if (auto stored = cached_entry_hash(*entry, kind)) co_return ContentHash{*stored, {}};
  }
  if (local && local->local) {
    // Bytes still buffered under an open handle must reach the temporary file first.
    std::vector<std::uint64_t> handles;
    if (VirtualFs* vfs = process_vfs()) handles = vfs->fh_table->open_handles_of_path(entry_full_path(*entry));
    if (!handles.empty()) {
      if (auto api = entry_api(*local->local)) {
        // A failed flush is only logged and does not stop the hashing.
        if (auto flushed = co_await api->flush(local->local, handles.front()); !flushed) {
          provider_log(LogLevel::Warn,
                       "Failed to flush local entry before hash calculation: " + flushed.error().diagnostic());
        }
      }
    }
  }
  auto result = co_await hash_entry_content(entry, task, kind, block_size);
  if (!result) co_return result;
  if (local && local->local) {
    const std::uint64_t size = entry_size(*local->local);
    if (size != entry_size(*entry)) attr_set_size(entry->cells().attrib, size);
  }
  // Stored even when a block size was given, because the whole-content hash does not depend on it:
  // Md5 digests the content separately, and the other kinds ignore the argument.
  insert_file_hash(entry->cells().hashes, kind, result->hash);
  co_return result;
}

}  // namespace qv
