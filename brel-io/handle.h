// Open file descriptors: a uniquely owned one, and the reference-counted handle of an
// open file whose last holder closes it.
#pragma once

#include <memory>
#include <utility>

namespace brel_io {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// The handle of an open file, shared by the `File` and every operation running on it.
// The descriptor is closed when the last reference goes.
class SharedHandle {
 public:
  SharedHandle() = default;
  explicit SharedHandle(OwnedFd fd) : fd_(std::make_shared<OwnedFd>(std::move(fd))) {}

  int fd() const { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const { return fd_ != nullptr; }
  long use_count() const { return fd_.use_count(); }

 private:
  std::shared_ptr<OwnedFd> fd_;
};

}  // namespace brel_io
