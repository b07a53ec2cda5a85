#include "brel-error-set/traced.h"

#include <cstdlib>
#include <new>

namespace brel_error_set {

SharedText::SharedText(std::string_view text) {
  void* p = ::operator new(offsetof(Block, data) + text.size() + 1);
  block_ = static_cast<Block*>(p);
  new (&block_->refs) std::atomic<std::uint32_t>(1);
  block_->size = text.size();
  if (!text.empty()) std::memcpy(block_->data, text.data(), text.size());
  block_->data[text.size()] = '\0';
}

void SharedText::release() noexcept {
  if (block_ == nullptr) return;
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->refs.~atomic();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

void Location::debug(std::string& out, bool alternate) const {
  debug::Record(out, alternate, "Location")
      .text("file", file)
      .number("line", line)
      .number("column", column)
      .field("context",
             [&](std::string& o, bool alt) {
               std::string_view text = context.view();
               debug::optional(o, alt, context ? &text : nullptr,
                               [&](std::string& oo, bool) { debug::quoted(oo, text); });
             })
      .finish();
}

void Trace::push(Location location) {
  if (locations.size() >= kMaxLocations) {
    locations.erase(locations.begin());
    overflow = true;
  }
  if (locations.size() == locations.capacity())
    locations.reserve(locations.capacity() == 0 ? 4 : locations.capacity() * 2);
  locations.push_back(std::move(location));
}

void Trace::debug(std::string& out, bool alternate) const {
  debug::Record(out, alternate, "Trace")
      .field("locations",
             [&](std::string& o, bool alt) {
               debug::List list(o, alt);
               for (const Location& l : locations)
                 list.value([&](std::string& oo, bool a) { l.debug(oo, a); });
               list.finish();
             })
      .boolean("overflow", overflow)
      .finish();
}

void display_internal(const Internal& internal, const Trace& trace, std::string& out) {
  if (const SharedText* message = trace.newest_message()) {
    out += message->view();
    out += ": ";
  }
  internal.display(out);
}

SharedError BoxedError::into_shared() && {
  const ErrorObject* object = std::exchange(object_, nullptr);
  bool owned = std::exchange(owned_, false);
  if (owned) return SharedError(object);
  // A kind without fields lives in static storage: share it without a destructor.
  return SharedError(object, [](const ErrorObject*) {});
}

CaughtException CaughtException::from(std::exception_ptr e) {
  if (!e) return CaughtException{"no exception"};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return CaughtException{ex.what()};
  } catch (...) {
    return CaughtException{"unknown exception"};
  }
}

void ErrorTraits<std::error_code>::display(const std::error_code& e, std::string& out) {
  const std::error_category& cat = e.category();
  if (cat == std::system_category() || cat == std::generic_category()) {
    fmt::format_to(std::back_inserter(out), "{} (errno {})", e.message(), e.value());
  } else {
    fmt::format_to(std::back_inserter(out), "{}: {}", cat.name(), e.message());
  }
}

void ErrorTraits<std::error_code>::debug(const std::error_code& e, std::string& out, bool alternate) {
  debug::Record(out, alternate, "OsError")
      .text("category", e.category().name())
      .signed_number("code", e.value())
      .text("message", e.message())
      .finish();
}

}  // namespace brel_error_set
