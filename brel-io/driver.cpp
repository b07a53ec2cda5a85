#include "brel-io/driver.h"

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "brel-base/env.h"
#include "brel-base/text.h"

namespace brel_io {

IoResult<BackendKind> parse_backend(std::string_view value) {
  const std::string lowered = brel_base::text::ascii_lower(value);
  if (lowered.empty() || lowered == "auto" || lowered == "psync") return BackendKind::Psync;
  if (lowered == "iocp") return BackendKind::Iocp;
  return fail(IoError::with_text(
      ErrorKind::InvalidInput,
      fmt::format("unsupported BREL_IO_BACKEND \"{}\" (supported: auto, psync, iocp)", lowered)));
}

std::shared_ptr<Driver> Driver::positional() { return std::make_shared<Driver>(nullptr); }

IoResult<std::shared_ptr<Driver>> Driver::completion(std::optional<unsigned> reapers) {
  auto backend = iocp::Backend::create(reapers);
  if (!backend) return fail(std::move(backend.error()));
  return std::make_shared<Driver>(std::move(*backend));
}

std::shared_ptr<Driver> Driver::from_env_value(const char* value) {
  // Not set, or not valid text: the positional back-end, without a word.
  if (value == nullptr || !brel_base::text::is_valid_utf8(value)) return positional();
  auto kind = parse_backend(value);
  IoResult<std::shared_ptr<Driver>> chosen = kind ? (*kind == BackendKind::Iocp ? completion() : positional())
                                                  : IoResult<std::shared_ptr<Driver>>(fail(kind.error()));
  if (chosen) return std::move(*chosen);
  std::string line = fmt::format("brel-io: {}; using the probed backend instead\n", chosen.error().message());
  std::fputs(line.c_str(), stderr);
  return positional();
}

const std::shared_ptr<Driver>& Driver::global() {
  // Created once and never destroyed: the reapers of a completion back-end run until the
  // process ends.
  static const std::shared_ptr<Driver>* driver = [] {
    const auto value = brel_base::env::raw("BREL_IO_BACKEND");
    return new std::shared_ptr<Driver>(from_env_value(value ? value->data() : nullptr));
  }();
  return *driver;
}

asio::awaitable<IoResult<File>> Driver::open(std::filesystem::path path, OpenOptions options) {
  // io_uring needs no binding of the descriptor: both back-ends open the same way.
  return detail::run_blocking([self = shared_from_this(), path = std::move(path),
                               req = options.request()]() -> IoResult<File> {
    auto fd = psync::job::open(path, req);
    if (!fd) return fail(std::move(fd.error()));
    return File(self, SharedHandle(std::move(*fd)));
  });
}

asio::awaitable<IoResult<std::tuple<Metadata, File, Bytes>>> Driver::open_and_read_head(std::filesystem::path path,
                                                                                       OpenOptions options,
                                                                                       uint64_t head_len) {
  using Head = std::tuple<Metadata, File, Bytes>;
  return detail::run_blocking([self = shared_from_this(), path = std::move(path), req = options.request(),
                               head_len]() -> IoResult<Head> {
    auto r = psync::job::open_and_read_head(path, req, head_len);
    if (!r) return fail(std::move(r.error()));
    return Head(r->metadata, File(self, SharedHandle(std::move(r->fd))), std::move(r->head));
  });
}

asio::awaitable<IoResult<Metadata>> Driver::metadata(std::filesystem::path path) {
  return psync::metadata(std::move(path));
}
asio::awaitable<IoResult<std::optional<bool>>> Driver::exact_name_exists(std::filesystem::path path) {
  return psync::exact_name_exists(std::move(path));
}
asio::awaitable<IoResult<void>> Driver::rename(std::filesystem::path from, std::filesystem::path to) {
  return psync::rename(std::move(from), std::move(to));
}
asio::awaitable<IoResult<void>> Driver::remove_file(std::filesystem::path path) {
  return psync::remove_file(std::move(path));
}
asio::awaitable<IoResult<ReadDir>> Driver::read_dir(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)]() -> IoResult<ReadDir> {
    auto first = psync::job::read_dir(path);
    if (!first) return fail(std::move(first.error()));
    return ReadDir(std::move(*first));
  });
}
asio::awaitable<IoResult<void>> Driver::create_dir_all(std::filesystem::path path) {
  return psync::create_dir_all(std::move(path));
}
asio::awaitable<IoResult<void>> Driver::set_permissions(std::filesystem::path path, uint32_t attributes) {
  return psync::set_permissions(std::move(path), attributes);
}
asio::awaitable<IoResult<void>> Driver::remove_dir(std::filesystem::path path) {
  return psync::remove_dir(std::move(path));
}
asio::awaitable<IoResult<uint64_t>> Driver::copy(std::filesystem::path from, std::filesystem::path to) {
  return psync::copy(std::move(from), std::move(to));
}
asio::awaitable<IoResult<void>> Driver::remove_dir_all(std::filesystem::path path) {
  return psync::remove_dir_all(std::move(path));
}

asio::awaitable<IoResult<Bytes>> Driver::read(std::filesystem::path path) { return psync::read(std::move(path)); }

asio::awaitable<IoResult<Metadata>> Driver::write(std::filesystem::path path, Bytes data, bool sync) {
  if (data.size() > psync::kWholeFileLimit) {
    uint64_t size = data.size();
    data = Bytes();  // released before anything touches the file
    return detail::ready(IoResult<Metadata>(fail(psync::whole_file_limit_error(size))));
  }
  return psync::write(std::move(path), std::move(data), sync);
}

asio::awaitable<IoResult<Metadata>> Driver::file_metadata(SharedHandle h) { return psync::file_metadata(std::move(h)); }
asio::awaitable<IoResult<void>> Driver::set_len(SharedHandle h, uint64_t len) {
  return psync::set_len(std::move(h), len);
}
asio::awaitable<IoResult<void>> Driver::sync_all(SharedHandle h) { return psync::sync_all(std::move(h)); }

asio::awaitable<IoResult<Bytes>> Driver::read_exact_at(SharedHandle h, uint64_t offset, uint64_t len) {
  if (iocp_) return iocp_->read_exact_at(std::move(h), len, offset);
  return psync::read_exact_at(std::move(h), len, offset, at_once_.load(std::memory_order_relaxed));
}

asio::awaitable<IoResult<Bytes>> Driver::write_all_at(SharedHandle h, uint64_t offset, Bytes data) {
  if (iocp_) return iocp_->write_all_at(std::move(h), std::move(data), offset);
  return psync::write_all_at(std::move(h), std::move(data), offset, at_once_.load(std::memory_order_relaxed));
}

}  // namespace brel_io
