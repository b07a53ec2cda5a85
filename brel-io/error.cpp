#include "brel-io/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace brel_io {

IoError IoError::last_os() {
  int e = errno;
  // A failed call always sets errno; 0 here would make the error look like a kind.
  return os(e != 0 ? e : EIO);
}

ErrorKind IoError::kind() const {
  if (code_ == 0) return kind_;
  switch (code_) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINTR: return ErrorKind::Interrupted;
    default: return ErrorKind::Os;
  }
}

std::string IoError::message() const {
  if (code_ == 0) return text_;
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be in buf.
  const char* text = strerror_r(code_, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code_);
}

namespace {
const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Os: return "Os";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::Other: return "Other";
  }
  return "Other";
}
}  // namespace

std::string IoError::debug() const {
  if (code_ != 0) return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code_, kind_name(kind()), message());
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind_), text_);
}

}  // namespace brel_io
