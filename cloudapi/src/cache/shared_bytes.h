// Bytes of a read without copies: a view of a buffer that the reader's file buffer may share,
// and a small process-wide store of released buffers that later reads reuse warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "entry/entry.h"

namespace qv {

// A view of `size` bytes from `offset` of `owner`; copies share the bytes.
struct SharedBytes {
  std::shared_ptr<const Bytes> owner;
  std::size_t offset = 0;
  std::size_t size = 0;
  // The owner was made mutable by the read (not a shared chunk made const).
  bool writable = false;

  SharedBytes() = default;
  explicit SharedBytes(std::shared_ptr<const Bytes> whole);
  SharedBytes(std::shared_ptr<const Bytes> owner, std::size_t offset, std::size_t size);
  // A whole buffer the read made itself.
  static SharedBytes of_own(std::shared_ptr<Bytes> whole);

  const std::uint8_t* data() const { return owner ? owner->data() + offset : nullptr; }
  bool empty() const { return size == 0; }
  // The bytes as a buffer of their own: moved out when this view is the owner's only holder
  // and spans it whole, copied otherwise.
  Bytes take_bytes() &&;
};

// A read's bytes as views in order. A read spanning several buffered segments is answered
// part by part (a vectored reply), so its bytes are not copied into one buffer on the way.
struct SharedParts {
  std::vector<SharedBytes> parts;

  SharedParts() = default;
  // A single view; empty views are not kept.
  SharedParts(SharedBytes one);  // NOLINT(google-explicit-constructor): one view is a read's usual answer
  explicit SharedParts(std::vector<SharedBytes> views);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void append(SharedParts more);
  // The bytes as one view: a single part as it is, several copied into one buffer.
  SharedBytes joined() &&;
};

// A buffer of exactly n bytes, reused from a released one when one is large enough (its old
// contents are not cleared: callers overwrite all n bytes). Released with its last holder,
// it is kept for reuse while the store holds few bytes.
std::shared_ptr<Bytes> recycled_bytes(std::size_t n);

}  // namespace qv
