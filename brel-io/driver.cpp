#include "brel-io/driver.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

namespace brel_io {

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

IoResult<BackendKind> parse_backend(std::string_view value) {
  std::string lowered(value);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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
  if (value == nullptr || !valid_utf8(value)) return positional();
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
  static const std::shared_ptr<Driver>* driver =
      new std::shared_ptr<Driver>(from_env_value(std::getenv("BREL_IO_BACKEND")));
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
