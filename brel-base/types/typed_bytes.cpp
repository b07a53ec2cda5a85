#include "brel-base/types/typed_bytes.h"


#include <string>

#include <fmt/core.h>

#include "brel-base/runtime_fatal.h"

namespace brel_base::types::typed_bytes::detail {

namespace {
[[noreturn]] void stop(const std::string& message) { runtime::fatal_stop(message); }
}  // namespace

void misaligned_copy(std::size_t alignment) {
  stop(fmt::format("a copied buffer is not aligned to {} bytes", alignment));
}

void slice_range(std::size_t len, std::uint64_t capacity) {
  stop(fmt::format("range end index {} out of range for slice of length {}", len, capacity));
}

void capacity_overflow(std::uint64_t n) {
  stop(fmt::format("capacity overflow: {} values of 32 bytes", n));
}

}  // namespace brel_base::types::typed_bytes::detail
