// Bytes of a read without copies: a view of a buffer that the reader's file buffer may share,
// and a small process-wide store of released buffers that later reads reuse warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// A buffer of exactly n bytes, reused from a released one when one is large enough (its old
// contents are not cleared: callers overwrite all n bytes). Released with its last holder,
// it is kept for reuse while the store holds few bytes.
std::shared_ptr<Bytes> recycled_bytes(std::size_t n);

}  // namespace qv
