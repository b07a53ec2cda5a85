// The error value of every file-system operation of the I/O layer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace brel_io {

// What went wrong, as far as callers need to tell failures apart. An operating-system
// error carries its errno; its kind is derived from that number.
enum class ErrorKind : uint8_t {
  Os,             // an errno without a more specific kind below
  NotFound,       // ENOENT
  PermissionDenied,
  AlreadyExists,  // EEXIST
  Interrupted,    // EINTR
  InvalidInput,
  WriteZero,
  UnexpectedEof,
  Other,
};

class IoError {
 public:
  // An operating-system error with the given errno value.
  static IoError os(int code) { return IoError(code, ErrorKind::Os, {}); }
  // The calling thread's current errno.
  static IoError last_os();
  // An error of the given kind whose message is the text.
  static IoError with_text(ErrorKind kind, std::string text) {
    return IoError(0, kind, std::move(text));
  }

  bool is_os() const { return code_ != 0; }
  // The errno of an operating-system error, 0 otherwise.
  int os_code() const { return code_; }
  ErrorKind kind() const;
  // The text as shown to people: the error's own text, or for an operating-system
  // error the system's message for the code followed by " (os error N)".
  std::string message() const;
  // A debug text naming the kind or the code.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(int code, ErrorKind kind, std::string text)
      : code_(code), kind_(kind), text_(std::move(text)) {}

  int code_;
  ErrorKind kind_;
  std::string text_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// An I/O error of the given kind whose message is the text.
inline IoError error_with_text(ErrorKind kind, std::string text) {
  return IoError::with_text(kind, std::move(text));
}

inline std::unexpected<IoError> fail(IoError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<IoError> fail_errno() { return std::unexpected(IoError::last_os()); }

}  // namespace brel_io
