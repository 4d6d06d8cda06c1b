// The block layer of one encrypted file: plaintext reads, writes and length changes over its
// stored file. Partial blocks wait in memory until they fill or the file is flushed. A key and
// block nonce never seal two different plaintexts: once a block is stored under the file's
// keys, changing it re-encrypts the whole file under a new salt and nonce into a new stored
// file, which takes the old one's place only when it is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/error.h"
#include "core/sync.h"
#include "crypt/crypt_format.h"

namespace qv {

template <class T>
using CryptTask = boost::asio::awaitable<Result<T>>;

// A new stored file being written beside the current one.
class CryptedReplacement {
 public:
  virtual ~CryptedReplacement() = default;
  virtual CryptTask<void> write(std::uint64_t offset, std::vector<std::uint8_t> data) = 0;
  // The new file takes the current one's place; afterwards the stored file reads the new one.
  virtual CryptTask<void> commit() = 0;
  // The new file is removed; the current one stays as it was.
  virtual CryptTask<void> abort() = 0;
};

// The stored file as one operation sees it (bound to that operation's open handle).
class CryptedStore {
 public:
  virtual ~CryptedStore() = default;
  // The stored file's full path, for error texts.
  virtual std::string path() const = 0;
  // The stored file's size as last listed.
  virtual std::uint64_t stored_size() const = 0;
  // Up to length bytes from offset; fewer at the end.
  virtual CryptTask<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length) = 0;
  virtual CryptTask<void> write(std::uint64_t offset, std::vector<std::uint8_t> data) = 0;
  virtual CryptTask<void> flush() = 0;
  virtual CryptTask<std::unique_ptr<CryptedReplacement>> begin_replacement() = 0;
  // A store of its own for a read that outlives the operation (reading ahead); none when this
  // store cannot give one, and then nothing is read ahead.
  virtual std::unique_ptr<CryptedStore> clone() const { return nullptr; }
};

// Plaintext state of one encrypted file. Operations on one file run one at a time.
class CryptedContent {
 public:
  // A file created here: fresh keys, nothing stored yet (not even the header).
  CryptedContent(std::string password, CryptKeys keys);
  // An existing stored file of stored_size bytes; its keys are read from its header on first use.
  CryptedContent(std::string password, std::uint64_t stored_size);
  ~CryptedContent();
  CryptedContent(const CryptedContent&) = delete;
  CryptedContent& operator=(const CryptedContent&) = delete;

  std::uint64_t size() const { return size_.get(); }
  // The stored size this state accounts for; none while it cannot tell (nothing stored yet, or
  // writes waiting here).
  std::optional<std::uint64_t> expected_stored_size();
  // When the stored file's header is no longer the one of these keys, the file was replaced
  // elsewhere: with nothing written waiting here, the state starts over from the stored file
  // (the store's listed size). True when it did.
  CryptTask<bool> verify(CryptedStore& store);
  // The keys, read from the header when not loaded yet.
  CryptTask<CryptKeys> keys(CryptedStore& store);

  // Written bytes are read back whether or not they are stored yet.
  CryptTask<std::vector<std::uint8_t>> read(CryptedStore& store, std::uint64_t offset, std::uint64_t length);
  CryptTask<void> write(CryptedStore& store, std::uint64_t offset, std::vector<std::uint8_t> data);
  CryptTask<void> set_len(CryptedStore& store, std::uint64_t new_size);
  // Stores every pending block (and the header of a new file), then flushes the stored file.
  // With only_unstored, a file with nothing to store is left alone.
  CryptTask<void> flush(CryptedStore& store, bool only_unstored = false);

 private:
  struct Batch;
  struct ReadAhead;
  struct StoreWrite;
  // What a read needs of the state: the live members, or a copy a read takes so that it can run
  // beside other operations.
  struct ReadView {
    const std::map<std::uint64_t, std::vector<std::uint8_t>>* pending;
    const std::vector<bool>* sealed;
    std::uint64_t size;
  };
  CryptTask<CryptKeys> load_keys(CryptedStore& store);
  CryptTask<bool> verify_locked(CryptedStore& store);
  // one_thread: the blocks open on one blocking thread rather than several (a part read ahead).
  static CryptTask<std::vector<std::uint8_t>> read_view(CryptedStore& store, const CryptKeys& keys,
                                                        const ReadView& view, std::uint64_t offset,
                                                        std::uint64_t length, bool one_thread = false);
  static boost::asio::awaitable<void> run_read_ahead(std::shared_ptr<ReadAhead> ahead,
                                                     std::unique_ptr<CryptedStore> store, CryptKeys keys,
                                                     std::map<std::uint64_t, std::vector<std::uint8_t>> pending,
                                                     std::vector<bool> sealed, std::uint64_t size);
  // Starts reading [offset, offset + length) of the current state in the background, after the
  // parts read ahead already; false when the store has no handle of its own to read with.
  boost::asio::awaitable<bool> start_read_ahead(CryptedStore& store, const CryptKeys& keys, std::uint64_t offset,
                                                std::uint64_t length);
  // Whatever was read ahead no longer counts; returns once no read ahead is running.
  boost::asio::awaitable<void> drop_read_ahead();
  CryptTask<void> write_locked(CryptedStore& store, std::uint64_t offset, std::vector<std::uint8_t> data);
  CryptTask<void> grow_locked(CryptedStore& store, const CryptKeys& keys, std::uint64_t new_size);
  CryptTask<std::optional<std::vector<std::uint8_t>>> block_plain(CryptedStore& store, const CryptKeys& keys,
                                                                  std::uint64_t i);
  CryptTask<void> put_block(CryptedStore& store, const CryptKeys& keys, Batch& batch, std::uint64_t i,
                            std::vector<std::uint8_t> plain);
  // With `hold` (the bytes of the write the batch's blocks view), the batch is sealed and stored
  // in the background when the store gives a handle of its own: the caller's write is then done,
  // as one whose blocks wait here.
  CryptTask<void> write_batch(CryptedStore& store, const CryptKeys& keys, Batch& batch,
                              std::vector<std::uint8_t>* hold = nullptr);
  // Seals the batch's blocks and stores them.
  static boost::asio::awaitable<void> run_store_write(std::shared_ptr<StoreWrite> write,
                                                      std::unique_ptr<CryptedStore> store);
  // Waits for the batch being stored, if any. Its blocks are then sealed, or, when the stored
  // file refused them, pending again for the next flush.
  boost::asio::awaitable<void> settle_write();
  // A write of these bytes needs nothing of the batch being stored: it starts at or after its
  // end, within the file.
  bool past_store_write(std::uint64_t offset) const;
  // Stores the batch first when block i does not extend it (or it is full); i is no longer pending.
  CryptTask<void> batch_room(CryptedStore& store, const CryptKeys& keys, Batch& batch, std::uint64_t i);
  CryptTask<void> store_pending(CryptedStore& store, const CryptKeys& keys);
  CryptTask<void> reencrypt(CryptedStore& store, const CryptKeys& keys);
  CryptTask<void> ensure_header(CryptedStore& store, const CryptKeys& keys);
  bool sealed(std::uint64_t i) const;
  void mark_sealed(std::uint64_t i);
  bool needs_reencryption() const;

  std::string password_;
  std::optional<CryptKeys> keys_;
  Guarded<std::uint64_t> size_;
  AsyncMutex lock_;
  // Everything below is used under lock_ only.
  std::map<std::uint64_t, std::vector<std::uint8_t>> pending_;
  // Blocks sealed under the current keys: a changed plaintext for any of them needs new keys.
  std::vector<bool> sealed_;
  // Stored size of an existing file until its keys are loaded (its blocks count as sealed).
  std::optional<std::uint64_t> opened_stored_size_;
  bool header_stored_ = false;
  // Counts re-encryptions: a read that ran beside one may have met the new stored file.
  std::atomic<std::uint64_t> generation_{0};
  // A shrink dropped stored blocks: their nonces are spent, so the file needs new keys.
  bool reencrypt_due_ = false;
  // The next parts of a sequential read (at most kCryptReadAheadParts), decrypted while the
  // reader deals with the last one, in the order they were started. A part serves a read only
  // while read_epoch_ is the one it started under: every operation that may change the
  // plaintext or the stored file moves the epoch first.
  std::deque<std::shared_ptr<ReadAhead>> ahead_;
  // The last batch of a write, on its way to the stored file while the writer sends its next
  // bytes. Every use of the stored file, and every write that reaches its blocks, waits for it.
  std::shared_ptr<StoreWrite> in_flight_;
  std::uint64_t read_epoch_ = 0;
  // Where the reads of a sequential reader have come to.
  std::uint64_t next_read_ = 0;
};

// Parts a sequential reader of one file is ahead of, each as long as its last read (at most
// 4 MiB held with the mount's reads of 1 MiB): one part hides the decryption of the next behind
// the reader's own work, more keep the stored file's reads and the cipher threads busy while the
// reader waits for the kernel, which on a busy machine is most of a part's time.
inline constexpr std::size_t kCryptReadAheadParts = 4;

// Pending bytes that overwrite stored blocks are re-encrypted at once past this amount rather
// than held until the flush.
inline constexpr std::uint64_t kCryptMaxPendingOverwrite = 32ULL << 20;

}  // namespace qv
