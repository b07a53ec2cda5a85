#include "brel-io/nowait.h"

#include <algorithm>
#include <cerrno>

#include <sys/uio.h>

namespace brel_io::nowait {

namespace {

std::optional<size_t> call(const SharedHandle& handle, std::byte* data, size_t len, uint64_t offset, bool write) {
  const SharedHandle::Hint hint = write ? SharedHandle::kNoNowaitWrites : SharedHandle::kNoNowaitReads;
  if (handle.has_hint(hint)) return std::nullopt;
  iovec v{data, std::min<size_t>(len, 0xFFFFFFFFu)};
  ssize_t n = write ? ::pwritev2(handle.fd(), &v, 1, static_cast<off_t>(offset), RWF_NOWAIT)
                    : ::preadv2(handle.fd(), &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  if (n < 0) {
    if (errno == EOPNOTSUPP) handle.add_hint(hint);
    return std::nullopt;
  }
  return static_cast<size_t>(n);
}

}  // namespace

std::optional<size_t> read(const SharedHandle& handle, std::span<std::byte> dst, uint64_t offset) {
  return call(handle, dst.data(), dst.size(), offset, false);
}

std::optional<size_t> write(const SharedHandle& handle, std::span<const std::byte> src, uint64_t offset) {
  return call(handle, const_cast<std::byte*>(src.data()), src.size(), offset, true);
}

}  // namespace brel_io::nowait
