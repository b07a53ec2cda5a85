// The error value of every file-system operation of the I/O layer: the runtime core's
// I/O error (an operating-system errno, or a kind with a text), named here for callers
// of the I/O layer.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "brel-base/fs/lock_error.h"

namespace brel_io {

// What went wrong, as far as callers need to tell failures apart. An operating-system
// error carries its errno; its kind is derived from that number.
using ErrorKind = brel_base::fs::IoErrorKind;
using IoError = brel_base::fs::IoError;

template <class T>
using IoResult = std::expected<T, IoError>;

// An I/O error of the given kind whose message is the text.
inline IoError error_with_text(ErrorKind kind, std::string text) {
  return IoError::with_text(kind, std::move(text));
}

inline std::unexpected<IoError> fail(IoError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<IoError> fail_errno() { return std::unexpected(IoError::last_os()); }

}  // namespace brel_io
