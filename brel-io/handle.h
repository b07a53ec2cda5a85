// Open file descriptors: a uniquely owned one, and the reference-counted handle of an
// open file whose last holder closes it.
#pragma once

#include <atomic>
#include <cstdint>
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
  // What the back-ends have learnt about the open file, kept with it.
  enum Hint : uint8_t {
    // The file system turns down writes that must not wait (RWF_NOWAIT): every write goes
    // the waiting way at once.
    kNoNowaitWrites = 1,
    // The same for reads.
    kNoNowaitReads = 2,
  };

  SharedHandle() = default;
  explicit SharedHandle(OwnedFd fd) : fd_(std::make_shared<Holder>(std::move(fd))) {}

  int fd() const { return fd_ ? fd_->fd.get() : -1; }
  explicit operator bool() const { return fd_ != nullptr; }
  long use_count() const { return fd_.use_count(); }

  bool has_hint(Hint h) const { return fd_ && (fd_->hints.load(std::memory_order_relaxed) & h) != 0; }
  void add_hint(Hint h) const {
    if (fd_) fd_->hints.fetch_or(h, std::memory_order_relaxed);
  }

 private:
  struct Holder {
    explicit Holder(OwnedFd f) : fd(std::move(f)) {}
    OwnedFd fd;
    std::atomic<uint8_t> hints{0};
  };
  std::shared_ptr<Holder> fd_;
};

}  // namespace brel_io
