#include "brel-storage/immutable_store_checks.h"

#include <fmt/core.h>

namespace brel_storage::immutable_store {

namespace es = brel_error_set;
using StoreError = es::Traced<es::StoreClientError>;

StoreResult<void> check_sizes(const fragment::Fragment& header, std::source_location loc) {
  if (header.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(StoreError::make(
        es::Oversized{fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                  header.size_payload, FRAGMENT_SIZE_THRESHOLD)},
        loc));
  }
  if (!header.is_list() && header.size_content > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(StoreError::make(
        es::Oversized{fmt::format("unfragmented size_content {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                  header.size_content, FRAGMENT_SIZE_THRESHOLD)},
        loc));
  }
  return {};
}

StoreResult<void> check_destination(uint64_t content_size, uint64_t destination_length,
                                    std::source_location loc) {
  if (destination_length >= content_size) return {};
  return std::unexpected(StoreError::make(
      es::Oversized{fmt::format("content of {} bytes exceeds the {} byte destination buffer",
                                content_size, destination_length)},
      loc));
}

StoreResult<void> check_payload_length(const fragment::Fragment& header, uint64_t payload_length,
                                       std::source_location loc) {
  if (auto r = check_sizes(header, loc); !r) return r;
  if (payload_length == header.size_payload) return {};
  return std::unexpected(StoreError::from_message(
      fmt::format("fragment payload length mismatch: buffer {} vs size_payload {}", payload_length,
                  header.size_payload),
      loc));
}

}  // namespace brel_storage::immutable_store
