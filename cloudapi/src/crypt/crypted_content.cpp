// Every operation holds the file's lock from start to end: a write reads, patches and stores a
// block as separate steps, and the record of which blocks are sealed under the current keys
// must not change under it.
#include "crypt/crypted_content.h"

#include <algorithm>
#include <deque>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/logging.h"
#include "core/runtime.h"

namespace qv {

namespace {

using Bytes8 = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "quorvalent::crypt";

// Sealed blocks written to the stored file in one call.
constexpr std::uint64_t kBlocksPerCall = 16;

std::uint64_t block_count(std::uint64_t size, std::uint64_t block_size) {
  return size / block_size + (size % block_size == 0 ? 0 : 1);
}

// Blocks of one call are sealed or opened on this many threads at once: one thread's cipher is
// slower than the local disk behind the mount.
constexpr std::size_t kCryptThreads = 4;

template <class Job>
boost::asio::awaitable<void> crypt_part(std::shared_ptr<AsyncSemaphore> done, Job job) {
  co_await spawn_blocking(std::move(job));
  done->add_permits(1);
}

// Runs work(k) for every k below n, the parts but the first on the blocking threads, and
// returns when all are done. With one_thread all run on one blocking thread: a part read ahead
// runs beside the other parts in flight, which keep the threads busy, and each thread woken
// for a share of its blocks would cost more than it saves.
template <class F>
boost::asio::awaitable<void> crypt_each(std::size_t n, F work, bool one_thread = false) {
  if (one_thread) {
    if (n > 0) co_await spawn_blocking([&work, n] {
      for (std::size_t k = 0; k < n; ++k) work(k);
    });
    co_return;
  }
  const std::size_t parts = std::min(n, kCryptThreads);
  auto run_part = [&work, n, parts](std::size_t part) {
    for (std::size_t k = part; k < n; k += parts) work(k);
  };
  if (parts <= 1) {
    if (n == 1) work(0);
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<AsyncSemaphore>(0);
  for (std::size_t part = 1; part < parts; ++part) {
    auto job = [run_part, part] { run_part(part); };
    boost::asio::co_spawn(executor, crypt_part(done, std::move(job)), boost::asio::detached);
  }
  run_part(0);
  std::vector<SemaphorePermit> finished;
  for (std::size_t part = 1; part < parts; ++part) finished.push_back(co_await done->acquire());
}

}  // namespace

// Consecutive full blocks not stored yet, sealed and written together. A block is a view: of
// a block the batch owns, or straight into the bytes of the write that fills it (which outlive
// the batch), so a long write is not copied block by block before it is sealed.
struct CryptedContent::Batch {
  std::uint64_t first = 0;
  std::vector<std::span<const std::uint8_t>> plains;
  // Element addresses stay put as blocks are added or the deque is moved.
  std::deque<Bytes8> owned;
};

// A batch being stored in the background. Its blocks stay viewable (owned here, or in the
// bytes of the write that filled them) until it is settled, so a refused batch loses nothing.
struct CryptedContent::StoreWrite {
  std::uint64_t first = 0;
  std::vector<std::span<const std::uint8_t>> plains;
  std::deque<Bytes8> owned;
  Bytes8 held;
  CryptKeys keys;
  std::shared_ptr<AsyncSemaphore> done = std::make_shared<AsyncSemaphore>(0);
  Result<void> result;
};

// One part read ahead: result is set before done gets its permit.
struct CryptedContent::ReadAhead {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<AsyncSemaphore> done = std::make_shared<AsyncSemaphore>(0);
  Result<Bytes8> result;
};

CryptedContent::CryptedContent(std::string password, CryptKeys keys)
    : password_(std::move(password)), keys_(std::move(keys)), size_(0) {}

CryptedContent::CryptedContent(std::string password, std::uint64_t stored_size)
    : password_(std::move(password)), size_(crypted_plain_size(stored_size)), opened_stored_size_(stored_size) {}

CryptedContent::~CryptedContent() { OPENSSL_cleanse(password_.data(), password_.size()); }

bool CryptedContent::sealed(std::uint64_t i) const { return i < sealed_.size() && sealed_[i]; }

void CryptedContent::mark_sealed(std::uint64_t i) {
  if (sealed_.size() <= i) sealed_.resize(i + 1, false);
  sealed_[i] = true;
}

bool CryptedContent::needs_reencryption() const {
  if (reencrypt_due_) return true;
  return std::any_of(pending_.begin(), pending_.end(), [this](const auto& p) { return sealed(p.first); });
}

std::optional<std::uint64_t> CryptedContent::expected_stored_size() {
  auto permit = lock_.try_lock();
  if (!permit || !pending_.empty() || in_flight_ || reencrypt_due_) return std::nullopt;
  if (opened_stored_size_) return *opened_stored_size_;
  if (!keys_ || !header_stored_) return std::nullopt;
  return crypted_stored_size(size_.get(), keys_->block_size);
}

CryptTask<bool> CryptedContent::verify(CryptedStore& store) {
  auto permit = co_await lock_.lock();
  co_await settle_write();
  co_return co_await verify_locked(store);
}

CryptTask<bool> CryptedContent::verify_locked(CryptedStore& store) {
  if (!keys_ || !header_stored_ || !pending_.empty() || reencrypt_due_) co_return false;
  auto header = co_await store.read(0, CRYPT_HEADER_SIZE);
  if (!header) co_return fail(header.error());
  if (std::equal(header->begin(), header->end(), keys_->header.begin(), keys_->header.end())) co_return false;
  // Nothing of this state is lost: everything it wrote was stored, in a file now replaced.
  co_await drop_read_ahead();
  const std::uint64_t stored_size = store.stored_size();
  keys_.reset();
  sealed_.clear();
  header_stored_ = false;
  opened_stored_size_ = stored_size;
  size_.set(crypted_plain_size(stored_size));
  co_return true;
}

CryptTask<CryptKeys> CryptedContent::keys(CryptedStore& store) {
  auto permit = co_await lock_.lock();
  co_return co_await load_keys(store);
}

CryptTask<CryptKeys> CryptedContent::load_keys(CryptedStore& store) {
  if (keys_) co_return *keys_;
  const std::uint64_t stored_size = opened_stored_size_.value_or(0);
  if (stored_size == 0) {
    // Nothing was ever stored (a file whose creation ended before its first flush): nothing to
    // decrypt, so it starts over as a new file.
    keys_ = co_await new_crypt_keys_async(password_);
    opened_stored_size_.reset();
    co_return *keys_;
  }
  auto header = co_await store.read(0, CRYPT_HEADER_SIZE);
  if (!header) co_return fail(header.error());
  auto loaded = co_await crypt_keys_from_header_async(password_, std::move(*header), store.path(), stored_size);
  if (!loaded) co_return fail(loaded.error());
  const std::uint64_t stored_blocks =
      stored_size <= CRYPT_HEADER_SIZE ? 0 : block_count(stored_size - CRYPT_HEADER_SIZE, loaded->stored_block_size);
  sealed_.assign(stored_blocks, true);
  header_stored_ = true;
  opened_stored_size_.reset();
  keys_ = std::move(*loaded);
  co_return *keys_;
}

CryptTask<std::optional<Bytes8>> CryptedContent::block_plain(CryptedStore& store, const CryptKeys& keys,
                                                             std::uint64_t i) {
  if (auto it = pending_.find(i); it != pending_.end()) co_return it->second;
  if (!sealed(i)) co_return std::optional<Bytes8>();
  auto stored = co_await store.read(keys.block_offset(i), keys.stored_block_size);
  if (!stored) co_return fail(stored.error());
  if (stored->empty()) co_return std::optional<Bytes8>();
  auto plain = open_crypt_block(keys, i, *stored);
  if (!plain) co_return fail(ErrorKind::InvalidData, "decrypt error in get_buffer_by_block Error");
  co_return std::move(*plain);
}

CryptTask<void> CryptedContent::ensure_header(CryptedStore& store, const CryptKeys& keys) {
  if (header_stored_) co_return Result<void>{};
  auto written = co_await store.write(0, Bytes8(keys.header.begin(), keys.header.end()));
  if (!written) co_return fail(written.error());
  header_stored_ = true;
  co_return Result<void>{};
}

CryptTask<void> CryptedContent::write_batch(CryptedStore& store, const CryptKeys& keys, Batch& batch, Bytes8* hold) {
  if (batch.plains.empty()) co_return Result<void>{};
  // One batch at a time reaches the stored file, in order.
  co_await settle_write();
  auto plains = std::move(batch.plains);
  auto owned = std::move(batch.owned);
  batch.plains.clear();
  batch.owned.clear();
  const std::uint64_t first = batch.first;
  // What cannot be stored stays pending, so a failed write loses nothing.
  auto keep_pending = [&] {
    for (std::size_t k = 0; k < plains.size(); ++k) pending_[first + k] = Bytes8(plains[k].begin(), plains[k].end());
  };
  if (auto header = co_await ensure_header(store, keys); !header) {
    keep_pending();
    co_return fail(header.error());
  }
  if (hold) {
    if (auto own = store.clone()) {
      auto write = std::make_shared<StoreWrite>();
      write->first = first;
      write->plains = std::move(plains);
      write->owned = std::move(owned);
      // The write's bytes move, their buffer stays: the views into it hold.
      write->held = std::move(*hold);
      write->keys = keys;
      in_flight_ = write;
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, run_store_write(std::move(write), std::move(own)), boost::asio::detached);
      co_return Result<void>{};
    }
  }
  Bytes8 out(plains.size() * keys.stored_block_size);
  std::vector<Result<void>> sealed(plains.size());
  co_await crypt_each(plains.size(), [&](std::size_t k) {
    sealed[k] = seal_crypt_block_into(keys, first + k, plains[k], out.data() + k * keys.stored_block_size);
  });
  for (const auto& r : sealed) {
    if (!r) {
      keep_pending();
      co_return fail(r.error());
    }
  }
  auto written = co_await store.write(keys.block_offset(first), std::move(out));
  if (!written) {
    keep_pending();
    co_return fail(written.error());
  }
  for (std::size_t k = 0; k < plains.size(); ++k) {
    mark_sealed(first + k);
    pending_.erase(first + k);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> CryptedContent::run_store_write(std::shared_ptr<StoreWrite> write,
                                                             std::unique_ptr<CryptedStore> store) {
  try {
    const CryptKeys& keys = write->keys;
    Bytes8 out(write->plains.size() * keys.stored_block_size);
    std::vector<Result<void>> sealed(write->plains.size());
    co_await crypt_each(write->plains.size(), [&](std::size_t k) {
      sealed[k] = seal_crypt_block_into(keys, write->first + k, write->plains[k], out.data() + k * keys.stored_block_size);
    });
    const auto refused = std::find_if(sealed.begin(), sealed.end(), [](const Result<void>& r) { return !r; });
    if (refused != sealed.end()) {
      write->result = fail(refused->error());
    } else {
      write->result = co_await store->write(keys.block_offset(write->first), std::move(out));
    }
  } catch (const std::exception& e) {
    write->result = fail(ErrorKind::Io, e.what());
  }
  write->done->add_permits(1);
}

boost::asio::awaitable<void> CryptedContent::settle_write() {
  if (!in_flight_) co_return;
  const auto write = std::exchange(in_flight_, nullptr);
  auto permit = co_await write->done->acquire();
  if (write->result) {
    for (std::size_t k = 0; k < write->plains.size(); ++k) mark_sealed(write->first + k);
    co_return;
  }
  QV_LOG_WARN(kTarget, "storing {} blocks from block {} failed, they wait for the next flush: {}", write->plains.size(),
              write->first, write->result.error().diagnostic());
  for (std::size_t k = 0; k < write->plains.size(); ++k) {
    pending_[write->first + k] = Bytes8(write->plains[k].begin(), write->plains[k].end());
  }
}

bool CryptedContent::past_store_write(std::uint64_t offset) const {
  if (!in_flight_) return true;
  return offset >= (in_flight_->first + in_flight_->plains.size()) * in_flight_->keys.block_size &&
         offset <= size_.get();
}

CryptTask<void> CryptedContent::put_block(CryptedStore& store, const CryptKeys& keys, Batch& batch, std::uint64_t i,
                                          Bytes8 plain) {
  // A block that fills for the first time under these keys is stored at once; a partial block
  // or a change to a sealed one waits.
  if (plain.size() != keys.block_size || sealed(i)) {
    pending_[i] = std::move(plain);
    co_return Result<void>{};
  }
  if (auto made = co_await batch_room(store, keys, batch, i); !made) co_return fail(made.error());
  batch.owned.push_back(std::move(plain));
  batch.plains.emplace_back(batch.owned.back());
  co_return Result<void>{};
}

CryptTask<void> CryptedContent::batch_room(CryptedStore& store, const CryptKeys& keys, Batch& batch,
                                           std::uint64_t i) {
  if (!batch.plains.empty() && (batch.first + batch.plains.size() != i || batch.plains.size() >= kBlocksPerCall)) {
    if (auto w = co_await write_batch(store, keys, batch); !w) co_return fail(w.error());
  }
  if (batch.plains.empty()) batch.first = i;
  pending_.erase(i);
  co_return Result<void>{};
}

CryptTask<Bytes8> CryptedContent::read_view(CryptedStore& store, const CryptKeys& keys, const ReadView& view,
                                            std::uint64_t offset, std::uint64_t length, bool one_thread) {
  Bytes8 out;
  if (offset >= view.size || length == 0) co_return out;
  const std::uint64_t end = offset + std::min(length, view.size - offset);
  const std::uint64_t B = keys.block_size;
  auto is_sealed = [&](std::uint64_t i) { return i < view.sealed->size() && (*view.sealed)[i]; };
  out.reserve(end - offset);
  std::uint64_t pos = offset;
  // A block missing or shorter than the size says (the stored file changed elsewhere) ends the
  // read with what came before it.
  bool short_block = false;
  while (pos < end && !short_block) {
    const std::uint64_t i = pos / B;
    const std::uint64_t o = pos % B;
    if (auto it = view.pending->find(i); it != view.pending->end()) {
      const Bytes8& p = it->second;
      const std::uint64_t want = std::min(B - o, end - pos);
      const std::uint64_t have = p.size() > o ? std::min<std::uint64_t>(p.size() - o, want) : 0;
      out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(o),
                 p.begin() + static_cast<std::ptrdiff_t>(o + have));
      pos += have;
      short_block = have < want;
      continue;
    }
    if (!is_sealed(i)) break;
    // A run of sealed stored blocks, read in one call.
    std::uint64_t n = 1;
    const std::uint64_t last = (end - 1) / B;
    while (i + n <= last && n < kBlocksPerCall && is_sealed(i + n) && !view.pending->contains(i + n)) ++n;
    auto stored = co_await store.read(keys.block_offset(i), n * keys.stored_block_size);
    if (!stored) co_return fail(stored.error());
    // Where each block's bytes go, worked out first so that the blocks open side by side.
    struct Piece {
      std::uint64_t at, len, plain_len, start, have;
      bool whole;
      std::size_t out_at;
      Bytes8 scratch;
      bool opened = false;
    };
    std::vector<Piece> pieces;
    std::size_t grow = 0;
    for (std::uint64_t k = 0; k < n && pos < end; ++k) {
      const std::uint64_t at = k * keys.stored_block_size;
      if (at >= stored->size()) {
        short_block = true;
        break;
      }
      const std::uint64_t len = std::min<std::uint64_t>(keys.stored_block_size, stored->size() - at);
      const std::uint64_t plain_len = len < CRYPT_TAG_SIZE ? 0 : len - CRYPT_TAG_SIZE;
      const std::uint64_t start = k == 0 ? o : 0;
      const std::uint64_t want = std::min(B - start, end - pos);
      // A block wanted whole opens straight into the answer.
      const bool whole = start == 0 && want >= plain_len;
      const std::uint64_t have = whole ? plain_len : (plain_len > start ? std::min(plain_len - start, want) : 0);
      pieces.push_back(Piece{at, len, plain_len, start, have, whole, out.size() + grow, {}});
      grow += have;
      pos += have;
      if (have < want) {
        short_block = true;
        break;
      }
    }
    out.resize(out.size() + grow);
    co_await crypt_each(pieces.size(), [&](std::size_t k) {
      Piece& piece = pieces[k];
      if (piece.len < CRYPT_TAG_SIZE) return;
      const std::span<const std::uint8_t> sealed(stored->data() + piece.at, piece.len);
      if (piece.whole) {
        piece.opened = open_crypt_block_into(keys, i + k, sealed, out.data() + piece.out_at);
        return;
      }
      piece.scratch.resize(piece.plain_len);
      piece.opened = open_crypt_block_into(keys, i + k, sealed, piece.scratch.data());
      if (piece.opened && piece.have > 0)
        std::copy_n(piece.scratch.begin() + static_cast<std::ptrdiff_t>(piece.start), piece.have,
                    out.begin() + static_cast<std::ptrdiff_t>(piece.out_at));
    }, one_thread);
    for (const Piece& piece : pieces) {
      if (!piece.opened) {
        co_return fail(ErrorKind::InvalidData,
                       fmt::format("decrypt error while reading: offset: {}, size: {}, cpherlen: {}", offset,
                                   length, piece.len));
      }
    }
  }
  co_return out;
}

boost::asio::awaitable<void> CryptedContent::run_read_ahead(std::shared_ptr<ReadAhead> ahead,
                                                            std::unique_ptr<CryptedStore> store, CryptKeys keys,
                                                            std::map<std::uint64_t, Bytes8> pending,
                                                            std::vector<bool> sealed, std::uint64_t size) {
  try {
    ahead->result =
        co_await read_view(*store, keys, ReadView{&pending, &sealed, size}, ahead->offset, ahead->length, true);
  } catch (const std::exception& e) {
    ahead->result = fail(ErrorKind::Io, e.what());
  }
  ahead->done->add_permits(1);
}

boost::asio::awaitable<bool> CryptedContent::start_read_ahead(CryptedStore& store, const CryptKeys& keys,
                                                              std::uint64_t offset, std::uint64_t length) {
  auto own = store.clone();
  if (!own) co_return false;
  auto ahead = std::make_shared<ReadAhead>();
  ahead->offset = offset;
  ahead->length = length;
  ahead->epoch = read_epoch_;
  const std::uint64_t first = offset / keys.block_size;
  const std::uint64_t last = (offset + length - 1) / keys.block_size;
  std::map<std::uint64_t, Bytes8> pending;
  for (auto it = pending_.lower_bound(first); it != pending_.end() && it->first <= last; ++it) pending.insert(*it);
  ahead_.push_back(ahead);
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor,
                        run_read_ahead(std::move(ahead), std::move(own), keys, std::move(pending), sealed_, size_.get()),
                        boost::asio::detached);
  co_return true;
}

boost::asio::awaitable<void> CryptedContent::drop_read_ahead() {
  ++read_epoch_;
  // Waited for so that no read of the stored file outlives its handle or meets a replacement.
  for (const auto& ahead : std::exchange(ahead_, {})) {
    auto permit = co_await ahead->done->acquire();
  }
}

CryptTask<Bytes8> CryptedContent::read(CryptedStore& store, std::uint64_t offset, std::uint64_t length) {
  if (offset >= size_.get()) co_return Bytes8{};
  // The state is copied under the lock and the stored blocks read without it, so reads of one
  // file run side by side.
  std::optional<CryptKeys> keys;
  std::map<std::uint64_t, Bytes8> pending;
  std::vector<bool> sealed;
  std::uint64_t size = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<ReadAhead> taken;
  std::uint64_t want = 0;
  {
    auto permit = co_await lock_.lock();
    co_await settle_write();
    auto loaded = co_await load_keys(store);
    if (!loaded) co_return fail(loaded.error());
    keys = std::move(*loaded);
    size = size_.get();
    if (offset >= size) co_return Bytes8{};
    want = std::min(length, size - offset);
    const std::uint64_t first = offset / keys->block_size;
    const std::uint64_t last = (offset + want - 1) / keys->block_size;
    for (auto it = pending_.lower_bound(first); it != pending_.end() && it->first <= last; ++it) pending.insert(*it);
    sealed = sealed_;
    generation = generation_.load();
    // The kernel sends a reader's reads several at a time, and they may come here out of order:
    // the part read ahead for this one may stand anywhere among the parts.
    const auto hit = std::find_if(ahead_.begin(), ahead_.end(), [&](const std::shared_ptr<ReadAhead>& part) {
      return part->epoch == read_epoch_ && part->offset == offset && part->length >= want;
    });
    if (hit != ahead_.end()) {
      taken = std::move(*hit);
      ahead_.erase(hit);
    }
    // A read near where the last ones ended goes on with the same reader; any other is a seek.
    const std::uint64_t reach = kCryptReadAheadParts * want;
    const bool in_stream = taken || (offset + reach >= next_read_ && offset <= next_read_ + reach);
    if (!in_stream) {
      if (!ahead_.empty()) co_await drop_read_ahead();
      next_read_ = offset + want;
    } else {
      next_read_ = std::max(next_read_, offset + want);
      // Parts the reader has gone past, further than a read it may still send late, are let go.
      for (auto it = ahead_.begin(); it != ahead_.end();) {
        if ((*it)->offset + (*it)->length + want > offset) {
          ++it;
          continue;
        }
        const auto passed = std::move(*it);
        it = ahead_.erase(it);
        auto permit = co_await passed->done->acquire();
      }
      std::uint64_t at = next_read_;
      for (const auto& part : ahead_) at = std::max(at, part->offset + part->length);
      while (ahead_.size() < kCryptReadAheadParts && at < size) {
        const std::uint64_t n = std::min(want, size - at);
        if (!co_await start_read_ahead(store, *keys, at, n)) break;
        at += n;
      }
    }
  }
  if (taken) {
    auto done = co_await taken->done->acquire();
    // A part that could not be read is read again here, where a failure is handled.
    if (taken->result && taken->result->size() >= want) {
      taken->result->resize(want);
      co_return std::move(*taken->result);
    }
  }
  auto out = co_await read_view(store, *keys, ReadView{&pending, &sealed, size}, offset, length);
  if (out) co_return out;
  // A re-encryption here or a new file from elsewhere may have replaced the stored file
  // meanwhile: read again, alone, with the keys of the file now stored.
  auto permit = co_await lock_.lock();
  co_await settle_write();
  if (generation_.load() == generation) {
    auto replaced = co_await verify_locked(store);
    if (!replaced || !*replaced) co_return out;
  }
  auto loaded = co_await load_keys(store);
  if (!loaded) co_return fail(loaded.error());
  co_return co_await read_view(store, *loaded, ReadView{&pending_, &sealed_, size_.get()}, offset, length);
}

CryptTask<void> CryptedContent::grow_locked(CryptedStore& store, const CryptKeys& keys, std::uint64_t new_size) {
  const std::uint64_t B = keys.block_size;
  std::uint64_t pos = size_.get();
  Batch batch;
  if (pos % B != 0) {
    const std::uint64_t i = pos / B;
    auto buffer = co_await block_plain(store, keys, i);
    if (!buffer) co_return fail(buffer.error());
    Bytes8 block = buffer->value_or(Bytes8(pos % B, 0));
    const std::uint64_t n = std::min(new_size - pos, B - pos % B);
    block.resize(pos % B + n, 0);
    if (auto put = co_await put_block(store, keys, batch, i, std::move(block)); !put) co_return fail(put.error());
    pos += n;
  }
  while (pos < new_size) {
    const std::uint64_t n = std::min(new_size - pos, B);
    if (auto put = co_await put_block(store, keys, batch, pos / B, Bytes8(n, 0)); !put) co_return fail(put.error());
    pos += n;
  }
  size_.set(new_size);
  co_return co_await write_batch(store, keys, batch);
}

CryptTask<void> CryptedContent::write_locked(CryptedStore& store, std::uint64_t offset, Bytes8 data) {
  auto keys = co_await load_keys(store);
  if (!keys) co_return fail(keys.error());
  if (size_.get() < offset) {
    if (auto grown = co_await grow_locked(store, *keys, offset); !grown) co_return fail(grown.error());
  }
  const std::uint64_t B = keys->block_size;
  Batch batch;
  std::uint64_t done = 0;
  while (done < data.size()) {
    const std::uint64_t pos = offset + done;
    const std::uint64_t i = pos / B;
    const std::uint64_t o = pos % B;
    const std::uint64_t n = std::min<std::uint64_t>(B - o, data.size() - done);
    if (o == 0 && n == B && !sealed(i)) {
      // A whole new block is sealed from the written bytes as they are.
      size_.write([&](std::uint64_t& s) { s = std::max(s, pos + n); });
      if (auto made = co_await batch_room(store, *keys, batch, i); !made) co_return fail(made.error());
      batch.plains.emplace_back(data.data() + done, n);
      done += n;
      continue;
    }
    Bytes8 block;
    if (o != 0 || n != B) {
      auto buffer = co_await block_plain(store, *keys, i);
      if (!buffer) {
        (void)co_await write_batch(store, *keys, batch);
        co_return fail(buffer.error());
      }
      if (*buffer) block = std::move(**buffer);
      if (block.size() < o + n) block.resize(o + n, 0);
    } else {
      block.resize(B);
    }
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), n, block.begin() + static_cast<std::ptrdiff_t>(o));
    size_.write([&](std::uint64_t& s) { s = std::max(s, pos + n); });
    if (auto put = co_await put_block(store, *keys, batch, i, std::move(block)); !put) co_return fail(put.error());
    done += n;
  }
  if (auto w = co_await write_batch(store, *keys, batch, &data); !w) co_return fail(w.error());
  std::uint64_t overwrite = 0;
  for (const auto& [i, buffer] : pending_) {
    if (sealed(i)) overwrite += buffer.size();
  }
  if (overwrite > kCryptMaxPendingOverwrite) co_return co_await reencrypt(store, *keys);
  co_return Result<void>{};
}

CryptTask<void> CryptedContent::write(CryptedStore& store, std::uint64_t offset, Bytes8 data) {
  auto permit = co_await lock_.lock();
  co_await drop_read_ahead();
  // A writer going on past the batch being stored seals its blocks meanwhile.
  if (!past_store_write(offset)) co_await settle_write();
  co_return co_await write_locked(store, offset, std::move(data));
}

CryptTask<void> CryptedContent::set_len(CryptedStore& store, std::uint64_t new_size) {
  auto permit = co_await lock_.lock();
  co_await drop_read_ahead();
  co_await settle_write();
  const std::uint64_t size = size_.get();
  if (new_size == size) co_return Result<void>{};
  auto keys = co_await load_keys(store);
  if (!keys) co_return fail(keys.error());
  if (size < new_size) co_return co_await grow_locked(store, *keys, new_size);

  const std::uint64_t B = keys->block_size;
  const std::uint64_t i = new_size / B;
  const std::uint64_t o = new_size % B;
  std::optional<Bytes8> cut;
  if (o != 0) {
    auto buffer = co_await block_plain(store, *keys, i);
    if (!buffer) co_return fail(buffer.error());
    cut = buffer->value_or(Bytes8{});
    cut->resize(o, 0);
  }
  pending_.erase(pending_.lower_bound(i), pending_.end());
  if (cut) pending_[i] = std::move(*cut);
  size_.set(new_size);
  bool dropped_sealed = false;
  for (std::uint64_t j = i; j < sealed_.size(); ++j) dropped_sealed = dropped_sealed || sealed_[j];
  if (!dropped_sealed) co_return Result<void>{};
  reencrypt_due_ = true;
  co_return co_await reencrypt(store, *keys);
}

CryptTask<void> CryptedContent::reencrypt(CryptedStore& store, const CryptKeys& keys) {
  co_await settle_write();
  CryptKeys fresh = co_await new_crypt_keys_async(password_);
  auto replacement = co_await store.begin_replacement();
  if (!replacement) co_return fail(replacement.error());
  auto copy = [&]() -> CryptTask<void> {
    auto header = co_await (*replacement)->write(0, Bytes8(fresh.header.begin(), fresh.header.end()));
    if (!header) co_return fail(header.error());
    const std::uint64_t size = size_.get();
    const std::uint64_t chunk = kBlocksPerCall * fresh.block_size;
    for (std::uint64_t at = 0; at < size; at += chunk) {
      const std::uint64_t len = std::min(chunk, size - at);
      auto plain = co_await read_view(store, keys, ReadView{&pending_, &sealed_, size}, at, len);
      if (!plain) co_return fail(plain.error());
      // Bytes the old file no longer holds (a short block there) are zeros, as a gap would be.
      plain->resize(len, 0);
      Bytes8 out;
      for (std::uint64_t b = 0; b < len; b += fresh.block_size) {
        const std::uint64_t n = std::min(fresh.block_size, len - b);
        auto sealed_block = seal_crypt_block(fresh, (at + b) / fresh.block_size,
                                             std::span(plain->data() + b, n));
        if (!sealed_block) co_return fail(sealed_block.error());
        out.insert(out.end(), sealed_block->begin(), sealed_block->end());
      }
      auto written = co_await (*replacement)->write(fresh.block_offset(at / fresh.block_size), std::move(out));
      if (!written) co_return fail(written.error());
    }
    co_return Result<void>{};
  };
  if (auto copied = co_await copy(); !copied) {
    (void)co_await (*replacement)->abort();
    co_return fail(copied.error());
  }
  if (auto committed = co_await (*replacement)->commit(); !committed) co_return fail(committed.error());
  sealed_.assign(block_count(size_.get(), fresh.block_size), true);
  pending_.clear();
  header_stored_ = true;
  reencrypt_due_ = false;
  keys_ = std::move(fresh);
  generation_.fetch_add(1);
  co_return Result<void>{};
}

CryptTask<void> CryptedContent::store_pending(CryptedStore& store, const CryptKeys& keys) {
  if (needs_reencryption()) co_return co_await reencrypt(store, keys);
  if (auto header = co_await ensure_header(store, keys); !header) co_return fail(header.error());
  // Only the blocks held now are stored and removed; each write seals one.
  std::vector<std::uint64_t> held;
  for (const auto& [i, buffer] : pending_) held.push_back(i);
  for (const std::uint64_t i : held) {
    auto it = pending_.find(i);
    if (it == pending_.end()) continue;
    if (it->second.empty()) {
      pending_.erase(it);
      continue;
    }
    auto sealed_block = seal_crypt_block(keys, i, it->second);
    if (!sealed_block) co_return fail(sealed_block.error());
    auto written = co_await store.write(keys.block_offset(i), std::move(*sealed_block));
    if (!written) co_return fail(written.error());
    mark_sealed(i);
    pending_.erase(i);
  }
  co_return Result<void>{};
}

CryptTask<void> CryptedContent::flush(CryptedStore& store, bool only_unstored) {
  auto permit = co_await lock_.lock();
  // Also on a close: what was read ahead for it is let go.
  co_await drop_read_ahead();
  co_await settle_write();
  const bool unstored = !pending_.empty() || reencrypt_due_ || !header_stored_;
  if (only_unstored && (!unstored || (opened_stored_size_ && pending_.empty()))) co_return Result<void>{};
  auto keys = co_await load_keys(store);
  if (!keys) co_return fail(keys.error());
  if (auto stored = co_await store_pending(store, *keys); !stored) co_return fail(stored.error());
  co_return co_await store.flush();
}

}  // namespace qv
