// Size checks shared by the immutable store and its readers: what a header may announce,
// whether a destination holds a content, and whether a payload matches its header.
#pragma once

#include <cstdint>
#include <source_location>

#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"

namespace brel_storage::immutable_store {

// Oversized when size_payload exceeds FRAGMENT_SIZE_THRESHOLD, or a leaf announces more
// content than that. A fragment list may announce any content size.
StoreResult<void> check_sizes(const fragment::Fragment& header,
                              std::source_location loc = std::source_location::current());

// Oversized "content of n bytes exceeds the c byte destination buffer" when c < n.
StoreResult<void> check_destination(uint64_t content_size, uint64_t destination_length,
                                    std::source_location loc = std::source_location::current());

// check_sizes, then Internal when the payload length differs from size_payload.
StoreResult<void> check_payload_length(const fragment::Fragment& header, uint64_t payload_length,
                                       std::source_location loc = std::source_location::current());

}  // namespace brel_storage::immutable_store
