#include "cache/shared_bytes.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace qv {

namespace {

// Buffers smaller than this are cheap to make afresh; the store keeps at most kKeptBytes, as
// much as one trim of a large file buffer gives back at once (a quarter of 256 MiB), so that
// reads after a trim fill warm buffers instead of fresh, zero-filled pages.
constexpr std::size_t kMinKept = 65536;
constexpr std::size_t kKeptBytes = 64ULL << 20;

struct ReleasedBuffers {
  std::mutex mutex;
  std::vector<std::unique_ptr<Bytes>> kept;
  std::size_t kept_bytes = 0;
};

ReleasedBuffers& released() {
  static auto* store = new ReleasedBuffers;  // outlives every static holder of a buffer
  return *store;
}

// A full store makes room by dropping its oldest buffers: the one just released is the most
// likely to be in the CPU's caches still, and reuse takes the newest first.
void release(Bytes* b) {
  std::unique_ptr<Bytes> owned(b);
  const std::size_t cap = owned->capacity();
  if (cap < kMinKept || cap > kKeptBytes) return;
  std::vector<std::unique_ptr<Bytes>> dropped;  // freed after the lock
  auto& r = released();
  std::lock_guard lock(r.mutex);
  std::size_t oldest = 0;
  while (r.kept_bytes + cap > kKeptBytes) {
    r.kept_bytes -= r.kept[oldest]->capacity();
    dropped.push_back(std::move(r.kept[oldest++]));
  }
  r.kept.erase(r.kept.begin(), r.kept.begin() + static_cast<std::ptrdiff_t>(oldest));
  r.kept_bytes += cap;
  r.kept.push_back(std::move(owned));
}

std::unique_ptr<Bytes> take_released(std::size_t n) {
  auto& r = released();
  std::lock_guard lock(r.mutex);
  // The most recently released buffer that already holds n bytes (no zero-fill to grow it),
  // else one with room for them; never one more than twice the size asked for.
  std::size_t pick = r.kept.size();
  for (std::size_t i = r.kept.size(); i-- > 0;) {
    const auto& b = *r.kept[i];
    if (b.capacity() / 2 > n) continue;
    if (b.size() >= n) {
      pick = i;
      break;
    }
    if (pick == r.kept.size() && b.capacity() >= n) pick = i;
  }
  if (pick == r.kept.size()) return nullptr;
  auto out = std::move(r.kept[pick]);
  r.kept.erase(r.kept.begin() + static_cast<std::ptrdiff_t>(pick));
  r.kept_bytes -= out->capacity();
  return out;
}

}  // namespace

SharedBytes::SharedBytes(std::shared_ptr<const Bytes> whole)
    : owner(std::move(whole)), offset(0), size(owner ? owner->size() : 0) {}

SharedBytes::SharedBytes(std::shared_ptr<const Bytes> o, std::size_t off, std::size_t n)
    : owner(std::move(o)), offset(off), size(n) {}

SharedBytes SharedBytes::of_own(std::shared_ptr<Bytes> whole) {
  SharedBytes out(std::shared_ptr<const Bytes>(std::move(whole)));
  out.writable = true;
  return out;
}

Bytes SharedBytes::take_bytes() && {
  if (!owner) return {};
  if (writable && offset == 0 && size == owner->size() && owner.use_count() == 1) {
    Bytes out = std::move(const_cast<Bytes&>(*owner));
    owner.reset();
    return out;
  }
  Bytes out(data(), data() + size);
  owner.reset();
  return out;
}

SharedParts::SharedParts(SharedBytes one) {
  if (!one.empty()) parts.push_back(std::move(one));
}

SharedParts::SharedParts(std::vector<SharedBytes> views) {
  std::erase_if(views, [](const SharedBytes& v) { return v.empty(); });
  parts = std::move(views);
}

std::size_t SharedParts::size() const {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size;
  return total;
}

void SharedParts::append(SharedParts more) {
  if (parts.empty()) {
    parts = std::move(more.parts);
    return;
  }
  for (auto& p : more.parts) parts.push_back(std::move(p));
}

SharedBytes SharedParts::joined() && {
  if (parts.empty()) return {};
  if (parts.size() == 1) return std::move(parts.front());
  auto out = recycled_bytes(size());
  std::size_t at = 0;
  for (const auto& p : parts) {
    std::memcpy(out->data() + at, p.data(), p.size);
    at += p.size;
  }
  parts.clear();
  return SharedBytes::of_own(std::move(out));
}

std::shared_ptr<Bytes> recycled_bytes(std::size_t n) {
  auto buffer = n >= kMinKept ? take_released(n) : nullptr;
  if (!buffer) buffer = std::make_unique<Bytes>();
  buffer->resize(n);
  return std::shared_ptr<Bytes>(buffer.release(), &release);
}

}  // namespace qv
