#pragma once

// Event records made by the library and their release.
//
// An event owns the texts and arrays its data points to; they are released right after
// the host's function returned (or at once when the event is dropped undelivered).

#include <cstdint>
#include <string_view>

#include "brel/include/brel.h"

namespace brel::events {

// Releases everything the event's data owns, by kind, and leaves the data zeroed. Kinds
// whose data owns nothing are left as they are.
void release(BrelEvent& event);

// An event of the kind with zeroed data.
BrelEvent make(std::uint32_t kind);

// The end event (kind 5), status 0.
BrelEvent end();

// The error event (kind 1): code and an owned copy of the message.
BrelEvent error(std::int32_t code, std::string_view message);

// The fragmentWrite event (kind 113): the fragment's header and whether it was already
// stored.
BrelEvent fragment_write(const BrelFragment& fragment, bool deduplicated);

// Log event data: level, category 0, the current UTC time in milliseconds since
// 1970-01-01, no location, an owned copy of the message.
BrelLogEventData log_data(std::uint32_t level, std::string_view message);
BrelEvent log(std::uint32_t level, std::string_view message);

}  // namespace brel::events
