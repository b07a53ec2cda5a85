#pragma once

// The "metadata" events (kind 3, BrelMetadataEventData) of a metadata block.

#include <memory>
#include <optional>
#include <string>

#include "brel-revision/metadata.h"
#include "brel/execution_context.h"

namespace brel::metadata_events {

// One event per entry, in block order, through `context` (none: the running operation's
// context); `key`
// keeps only the entries with that key. The key goes as text; the value carries its type
// and its payload (a text NUL-terminated, binary bytes as stored). Entries whose key is
// not text, whose type is unknown or whose value does not fit its type send nothing.
void send_entry_events(const brel_revision::metadata::Metadata& block, const std::optional<std::string>& key,
                       std::shared_ptr<runtime::ExecutionContext> context = nullptr);

}  // namespace brel::metadata_events
