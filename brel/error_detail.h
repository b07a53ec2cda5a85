// The error detail handed to the host: code, message and trace as C records
// (BrelErrorDetail, BrelTraceLocation of brel.h), built and released by the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brel-error-set/traced.h"
#include "brel/include/brel.h"

namespace brel::error_detail {

using brel_error_set::Location;
using brel_error_set::Trace;
using brel_error_set::Traced;

// The one pair of functions through which the texts and arrays of the C records are
// allocated and freed; a block is freed with the size and alignment it was allocated
// with. Allocation failure is a fatal stop.
void* c_alloc(std::size_t size, std::size_t alignment);
void c_free(void* p, std::size_t size, std::size_t alignment) noexcept;
// Routes c_alloc/c_free to the process allocator (whose selection lies above this layer):
// the C interface installs its functions at load, before any record is built. The
// functions have the signatures of the process allocator's: alloc(size, alignment) gives
// null on failure, free(block, size, alignment). Null functions restore malloc/free.
using CAllocFn = void* (*)(std::size_t size, std::size_t alignment);
using CFreeFn = void (*)(void* block, std::size_t size, std::size_t alignment);
void set_c_allocator(CAllocFn alloc, CFreeFn free);

// One trace location as a C record: the file path and the message copied into new
// NUL-terminated texts (no message: null pointer, length 0); line and column copied.
BrelTraceLocation trace_location_from_frame(const Location& location);

// A detail with the given code and message and one trace location per location of the
// trace, oldest first (none: null array, length 0). The message is never null.
BrelErrorDetail make_error_detail(std::int32_t code, std::string_view message, const Trace& trace);

// The detail of success: code 0, no message, no trace.
inline BrelErrorDetail success_error_detail() noexcept { return BrelErrorDetail{0, nullptr, 0, nullptr, 0}; }

// The detail of a failure (the caller keeps the error): the code of the kind (-1 for
// Internal), the display text of the error in its set, and its trace.
template <class E>
BrelErrorDetail error_detail(const Traced<E>& error) {
  return make_error_detail(error.code(), error.to_string(), error.trace);
}

// The detail of an outcome (consumed): success gives code 0, a failure is filled in and
// then dropped.
template <class T, class E>
BrelErrorDetail error_detail(std::expected<T, Traced<E>>&& outcome) {
  if (outcome.has_value()) return success_error_detail();
  BrelErrorDetail detail = error_detail(outcome.error());
  auto dropped = std::move(outcome);  // the error ends here
  (void)dropped;
  return detail;
}

// Frees the message, each location's texts and the array; leaves a success detail.
void release_error_detail(BrelErrorDetail& detail) noexcept;

// Owns a detail and releases it when it goes.
class OwnedErrorDetail {
 public:
  OwnedErrorDetail() noexcept : detail_(success_error_detail()) {}
  explicit OwnedErrorDetail(BrelErrorDetail detail) noexcept : detail_(detail) {}
  OwnedErrorDetail(OwnedErrorDetail&& other) noexcept : detail_(other.release()) {}
  OwnedErrorDetail& operator=(OwnedErrorDetail&& other) noexcept {
    if (this != &other) {
      release_error_detail(detail_);
      detail_ = other.release();
    }
    return *this;
  }
  ~OwnedErrorDetail() { release_error_detail(detail_); }
  const BrelErrorDetail& get() const noexcept { return detail_; }
  const BrelErrorDetail* operator->() const noexcept { return &detail_; }
  // Hands the record over; this holder keeps a success detail.
  BrelErrorDetail release() noexcept {
    BrelErrorDetail d = detail_;
    detail_ = success_error_detail();
    return d;
  }

 private:
  BrelErrorDetail detail_;
};

// The JSON form: {"errorCode":N,"message":"...","traceLocations":[{"file":"...","line":N,
// "column":N,"context":"..."}]}; an absent text is null.
std::string error_detail_json(const BrelErrorDetail& detail);

}  // namespace brel::error_detail
