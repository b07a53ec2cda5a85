#include "brel/events.h"

#include <chrono>
#include <cstring>

#include "brel/error_detail.h"
#include "brel/interface.h"

namespace brel::events {

void release(BrelEvent& event) {
  switch (event.kind) {
    case BREL_EVENT_ERROR:
      interface::release_text(event.data.error.message);
      break;
    case BREL_EVENT_COMPLETE:
      brel::error_detail::release_error_detail(event.data.complete.detail);
      break;
    case BREL_EVENT_LOG:
      interface::release_text(event.data.log.location);
      interface::release_text(event.data.log.message);
      break;
    default:
      return;
  }
  std::memset(&event.data, 0, sizeof event.data);
}

BrelEvent make(std::uint32_t kind) {
  BrelEvent event;
  std::memset(&event, 0, sizeof event);
  event.kind = kind;
  return event;
}

BrelEvent end() { return make(BREL_EVENT_END); }

BrelEvent error(std::int32_t code, std::string_view message) {
  BrelEvent event = make(BREL_EVENT_ERROR);
  event.data.error.code = code;
  event.data.error.message = interface::to_c_string(message);
  return event;
}

BrelEvent fragment_write(const BrelFragment& fragment, bool deduplicated) {
  BrelEvent event = make(BREL_EVENT_FRAGMENT_WRITE);
  event.data.fragment_write.fragment = fragment;
  event.data.fragment_write.deduplicated = deduplicated ? 1 : 0;
  return event;
}

BrelLogEventData log_data(std::uint32_t level, std::string_view message) {
  BrelLogEventData data;
  std::memset(&data, 0, sizeof data);
  data.level = level;
  data.category = 0;
  data.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  data.location = BrelText{nullptr, 0};
  data.message = interface::to_c_string(message);
  return data;
}

BrelEvent log(std::uint32_t level, std::string_view message) {
  BrelEvent event = make(BREL_EVENT_LOG);
  event.data.log = log_data(level, message);
  return event;
}

}  // namespace brel::events
