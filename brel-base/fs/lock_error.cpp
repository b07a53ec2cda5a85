#include "brel-base/fs/lock_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace brel_base::fs {

IoError IoError::last_os() {
  const int e = errno;
  return os(e != 0 ? e : EIO);
}

IoErrorKind IoError::kind() const {
  switch (code_) {
    case 0: return kind_;
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Os;
  }
}

std::string IoError::message() const {
  if (code_ == 0) return text_;
  char buf[256];
  const char* text = strerror_r(code_, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code_);
}

namespace {
const char* kind_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::Os: return "Os";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}
}  // namespace

std::string IoError::debug() const {
  if (code_ != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code_, kind_name(kind()),
                       message());
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind_), text_);
}

}  // namespace brel_base::fs
