#include "brel/error_detail.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace brel::error_detail {
namespace {

std::atomic<CAllocFn> g_alloc{nullptr};
std::atomic<CFreeFn> g_free{nullptr};

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// A NUL-terminated copy of the text; null for an absent text.
const char* copy_text(std::string_view text) {
  char* p = static_cast<char*>(c_alloc(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

void json_string(std::string& out, const char* text, std::uint64_t len) {
  if (text == nullptr) {
    out += "null";
    return;
  }
  out += '"';
  for (std::uint64_t i = 0; i < len; ++i) {
    char c = text[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

void* c_alloc(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  auto alloc = g_alloc.load(std::memory_order_acquire);
  void* p = alloc != nullptr ? alloc(size, alignment) : std::malloc(size);
  if (p == nullptr) fatal("unable to allocate a text or array for the host");
  return p;
}

void c_free(void* p, std::size_t size, std::size_t alignment) noexcept {
  if (p == nullptr) return;
  auto free_fn = g_free.load(std::memory_order_acquire);
  if (free_fn != nullptr)
    free_fn(p, size == 0 ? 1 : size, alignment);
  else
    std::free(p);
}

void set_c_allocator(CAllocFn alloc, CFreeFn free_fn) {
  g_alloc.store(alloc, std::memory_order_release);
  g_free.store(free_fn, std::memory_order_release);
}

BrelTraceLocation trace_location_from_frame(const Location& location) {
  BrelTraceLocation out{};
  std::string_view file = location.file != nullptr ? std::string_view(location.file) : std::string_view();
  out.file = copy_text(file);
  out.file_len = file.size();
  out.line = location.line;
  out.column = location.column;
  if (location.context) {
    out.context = copy_text(location.context.view());
    out.context_len = location.context.view().size();
  }
  return out;
}

BrelErrorDetail make_error_detail(std::int32_t code, std::string_view message, const Trace& trace) {
  BrelErrorDetail detail = success_error_detail();
  detail.error_code = code;
  detail.message = copy_text(message);
  detail.message_len = message.size();
  std::size_t n = trace.locations.size();
  if (n != 0) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(BrelTraceLocation))
      fatal("unable to alloc for BrelArray<T>::new");
    auto* array =
        static_cast<BrelTraceLocation*>(c_alloc(n * sizeof(BrelTraceLocation), alignof(BrelTraceLocation)));
    for (std::size_t i = 0; i < n; ++i) array[i] = trace_location_from_frame(trace.locations[i]);
    detail.trace_locations = array;
    detail.trace_locations_len = n;
  }
  return detail;
}

void release_error_detail(BrelErrorDetail& detail) noexcept {
  c_free(const_cast<char*>(detail.message), detail.message_len + 1, 1);
  if (detail.trace_locations != nullptr) {
    if (detail.trace_locations_len > std::numeric_limits<std::size_t>::max() / sizeof(BrelTraceLocation))
      fatal("layout overflow in BrelArray<T>::drop");
    for (std::uint64_t i = 0; i < detail.trace_locations_len; ++i) {
      const BrelTraceLocation& l = detail.trace_locations[i];
      c_free(const_cast<char*>(l.file), l.file_len + 1, 1);
      c_free(const_cast<char*>(l.context), l.context_len + 1, 1);
    }
    c_free(const_cast<BrelTraceLocation*>(detail.trace_locations),
           detail.trace_locations_len * sizeof(BrelTraceLocation), alignof(BrelTraceLocation));
  }
  detail = success_error_detail();
}

std::string error_detail_json(const BrelErrorDetail& detail) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{{\"errorCode\":{},\"message\":", detail.error_code);
  json_string(out, detail.message, detail.message_len);
  out += ",\"traceLocations\":[";
  for (std::uint64_t i = 0; i < detail.trace_locations_len && detail.trace_locations != nullptr; ++i) {
    const BrelTraceLocation& l = detail.trace_locations[i];
    if (i != 0) out += ',';
    out += "{\"file\":";
    json_string(out, l.file, l.file_len);
    fmt::format_to(std::back_inserter(out), ",\"line\":{},\"column\":{},\"context\":", l.line, l.column);
    json_string(out, l.context, l.context_len);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace brel::error_detail
