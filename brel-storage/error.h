// Errors of the content store: the remote-store error set in which storing and reading
// fragments fail, and the small constructors on the border with the transport.
#pragma once

#include <source_location>
#include <string>

#include "brel-error-set/traced.h"
#include "brel-storage/fragment.h"

namespace brel_base::fs {
class IoError;
}
namespace brel_io {
using IoError = brel_base::fs::IoError;
}

namespace brel_storage {

using brel_error_set::RemoteStoreError;
using brel_error_set::StorageError;
using brel_error_set::StoreClientError;
using brel_error_set::TransportError;

// A failure of the content store's write and read paths.
using Error = brel_error_set::Traced<RemoteStoreError>;
template <class T>
using Result = brel_error_set::Result<T, RemoteStoreError>;

// The kinds' address form.
brel_error_set::RawAddress raw_address(const fragment::Address& address);

// Internal with the message as its cause (a StringError) and one frame without message.
template <class Set = RemoteStoreError>
brel_error_set::Traced<Set> new_traced_message(
    std::string message, std::source_location loc = std::source_location::current()) {
  return brel_error_set::Traced<Set>::from_message(std::move(message), loc);
}
inline Error internal_error(std::string message,
                            std::source_location loc = std::source_location::current()) {
  return new_traced_message<RemoteStoreError>(std::move(message), loc);
}
inline Error not_supported_error(std::string text,
                                 std::source_location loc = std::source_location::current()) {
  return Error::make(brel_error_set::NotSupported{std::move(text)}, loc);
}

// A transport failure as a remote-store failure about `address`: Disconnected and SlowDown
// stay, NotFound and NoRemote become AddressNotFound of the address, everything else
// becomes NotConnected holding the transport error's display text. The new trace holds
// one frame at the conversion; the transport error's frames are dropped.
Error from_transport(brel_error_set::Traced<TransportError> error,
                     const fragment::Address& address,
                     std::source_location loc = std::source_location::current());

// A store failure in the remote-store set, same kind (Internal where the set lacks it),
// with one frame carrying the message pushed.
Error from_store(brel_error_set::Traced<StoreClientError> error, std::string_view message,
                 std::source_location loc = std::source_location::current());

// Whether a value of a set is of the given kind.
template <class Kind, class Set>
bool is_kind(const brel_error_set::Traced<Set>& error) {
  return error.inner.template is<Kind>();
}

namespace retry {
// Whether a failed file operation may succeed when retried: would-block, timed-out and
// interrupted, and another process holding the file open or locked (EBUSY, ETXTBSY, and
// EAGAIN / EWOULDBLOCK from a lock).
bool is_transient_io_error(const brel_io::IoError& error);
bool is_transient_errno(int code);
}  // namespace retry

}  // namespace brel_storage
