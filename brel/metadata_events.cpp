// The "metadata" events (kind 3) of a metadata block, shared by the operations that report
// metadata entries.
#include "brel/metadata_events.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brel/c_text.h"
#include "brel/events.h"
#include "brel/execution_context.h"

namespace brel::metadata_events {

using operations::c_text;

void send_entry_events(const brel_revision::metadata::Metadata& block, const std::optional<std::string>& key,
                       std::shared_ptr<runtime::ExecutionContext> context) {
  if (!context) context = runtime::ExecutionContext::current();
  for (const auto& entry : key ? block.entries_for(*key) : block.entries()) {
    struct Held {
      std::string key;
      std::vector<std::uint8_t> value;  // NUL-terminated for a text
    };
    auto held = std::make_shared<Held>();
    held->key = std::string(entry.key);
    held->value.assign(entry.value.begin(), entry.value.end());
    BrelEvent event = events::make(BREL_EVENT_METADATA);
    auto& d = event.data.metadata;
    d.key = c_text(held->key);
    d.value.type = entry.tag;
    switch (entry.tag) {
      case 1:
        std::memcpy(d.value.data.address.hash, held->value.data(), 32);
        std::memcpy(d.value.data.address.context, held->value.data() + 32, 16);
        break;
      case 2:
        d.value.data.boolean = held->value[0];
        break;
      case 3:
        std::memcpy(d.value.data.context, held->value.data(), 16);
        break;
      case 4:
        std::memcpy(d.value.data.hash, held->value.data(), 32);
        break;
      case 5: {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(held->value[i]) << (8 * i);
        d.value.data.numeric = n;
        break;
      }
      case 6: {
        const std::size_t length = held->value.size();
        held->value.push_back(0);
        d.value.data.string = BrelText{reinterpret_cast<const char*>(held->value.data()), length};
        break;
      }
      default:
        d.value.data.binary = BrelBinary{held->value.data(), held->value.size()};
        break;
    }
    context->send_event_with_buffer(event, std::shared_ptr<const Held>(held));
  }
}

}  // namespace brel::metadata_events
