#include "brel-storage/error.h"

#include <cerrno>

#include "brel-io/error.h"

namespace brel_storage {

namespace es = brel_error_set;

es::RawAddress raw_address(const fragment::Address& address) {
  es::RawAddress raw;
  raw.hash = address.hash;
  raw.context = address.context;
  return raw;
}

Error from_transport(es::Traced<TransportError> error, const fragment::Address& address,
                     std::source_location loc) {
  const auto& inner = error.inner;
  if (inner.is<es::Disconnected>()) return Error::make(es::Disconnected{}, loc);
  if (inner.is<es::SlowDown>()) return Error::make(es::SlowDown{}, loc);
  if (inner.is<es::NotFound>() || inner.is<es::NoRemote>()) {
    return Error::make(es::AddressNotFound{raw_address(address)}, loc);
  }
  return Error::make(es::NotConnected{error.to_string()}, loc);
}

Error from_store(es::Traced<StoreClientError> error, std::string_view message,
                 std::source_location loc) {
  return es::convert<RemoteStoreError>(std::move(error), es::Location::at(loc, message));
}

namespace retry {

bool is_transient_errno(int code) {
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINTR:
    case EBUSY:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

bool is_transient_io_error(const brel_io::IoError& error) {
  if (error.kind() == brel_io::ErrorKind::Interrupted) return true;
  return error.is_os() && is_transient_errno(error.os_code());
}

}  // namespace retry

}  // namespace brel_storage
