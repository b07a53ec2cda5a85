// An open file. Every read and write names its offset; a `File` has no position. Each
// operation holds its own reference to the handle, so a `File` dropped while an
// operation runs closes the descriptor only after that operation has finished.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-io/buffer.h"
#include "brel-io/driver.h"
#include "brel-io/error.h"
#include "brel-io/handle.h"
#include "brel-io/metadata.h"

namespace brel_io {

class File {
 public:
  File(std::shared_ptr<Driver> driver, SharedHandle handle)
      : driver_(std::move(driver)), handle_(std::move(handle)) {}

  const std::shared_ptr<Driver>& driver() const { return driver_; }
  const SharedHandle& handle() const { return handle_; }

  // Exactly `len` bytes from `offset`.
  asio::awaitable<IoResult<Bytes>> read_exact_at(uint64_t offset, uint64_t len) const {
    return run(driver_, &Driver::read_exact_at, handle_, offset, len);
  }
  // All of `data` at `offset`; the buffer comes back.
  asio::awaitable<IoResult<Bytes>> write_all_at(uint64_t offset, Bytes data) const {
    return run(driver_, &Driver::write_all_at, handle_, offset, std::move(data));
  }
  // Fills the whole buffer from file offset `offset`.
  template <ReadBuffer B>
  asio::awaitable<IoResult<B>> read_exact_into(B buf, uint64_t offset) const {
    return read_exact_into_impl(driver_, handle_, std::move(buf), offset);
  }
  asio::awaitable<IoResult<void>> sync_all() const { return run(driver_, &Driver::sync_all, handle_); }
  // The same flush as sync_all.
  asio::awaitable<IoResult<void>> sync_data() const { return run(driver_, &Driver::sync_all, handle_); }
  asio::awaitable<IoResult<Metadata>> metadata() const { return run(driver_, &Driver::file_metadata, handle_); }
  asio::awaitable<IoResult<void>> set_len(uint64_t len) const {
    return run(driver_, &Driver::set_len, handle_, len);
  }

 private:
  // Keeps the driver alive for the whole operation.
  template <class R, class... P, class... A>
  static asio::awaitable<R> run(std::shared_ptr<Driver> d, asio::awaitable<R> (Driver::*op)(P...), A... args) {
    asio::awaitable<R> pending = ((*d).*op)(std::move(args)...);
    R r = co_await std::move(pending);
    co_return r;
  }

  template <ReadBuffer B>
  static asio::awaitable<IoResult<B>> read_exact_into_impl(std::shared_ptr<Driver> d, SharedHandle h, B buf,
                                                           uint64_t offset) {
    uint64_t total = 0;
    for (size_t i = 0, n = buf.segment_count(); i < n; ++i) total += buf.segment(i).size();
    uint64_t done = 0;
    while (done < total) {
      auto pending = d->read_at(h, std::move(buf), done, offset + done);
      auto r = co_await std::move(pending);
      if (!r) co_return fail(std::move(r.error()));
      if (r->second == 0) co_return fail(psync::read_length_eof());
      buf = std::move(r->first);
      done += r->second;
    }
    co_return buf;
  }

  std::shared_ptr<Driver> driver_;
  SharedHandle handle_;
};

}  // namespace brel_io
