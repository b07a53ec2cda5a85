#pragma once

// The I/O error of the runtime core's own file work (lock files, log files): an
// operating-system error number, or a kind with a text.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace brel_base::fs {

enum class IoErrorKind : std::uint8_t {
  Os,  // an errno without a more specific kind below
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  InvalidInput,
  WriteZero,
  UnexpectedEof,
  Other,
};

class IoError {
 public:
  // An operating-system error with the given errno value.
  static IoError os(int code) { return IoError(code, IoErrorKind::Os, {}); }
  // The calling thread's current errno.
  static IoError last_os();
  // The errno carried by a standard error code.
  static IoError from(const std::error_code& ec) { return os(ec.value()); }
  // An error of the given kind whose message is the text.
  static IoError with_text(IoErrorKind kind, std::string text) {
    return IoError(0, kind, std::move(text));
  }

  bool is_os() const { return code_ != 0; }
  int os_code() const { return code_; }
  IoErrorKind kind() const;
  // The error's own text, or for an operating-system error the system's message
  // followed by " (os error N)".
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(int code, IoErrorKind kind, std::string text)
      : code_(code), kind_(kind), text_(std::move(text)) {}

  int code_;
  IoErrorKind kind_;
  std::string text_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace brel_base::fs
