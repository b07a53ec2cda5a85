#include "brel-storage/read_file.h"

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-io/driver.h"
#include "brel-io/file.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/defragment.h"

namespace brel_storage::fs_util {

namespace {

// Shared bytes written as one segment, without a copy.
struct SharedBytesBuffer {
  Bytes bytes;
  size_t segment_count() const { return 1; }
  std::span<const std::byte> segment(size_t) const {
    return std::as_bytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
  }
};

}  // namespace

brel_base::retry::Backoff file_backoff(uint64_t max_attempts) {
  brel_base::retry::Backoff b;
  b.delay_ms = 10;
  b.max_delay_ms = 10000;
  b.attempt = 0;
  b.max_attempts = max_attempts;
  b.jitter = 0.5f;
  return b;
}

asio::awaitable<brel_io::IoResult<brel_io::Metadata>> write_file_with_retry(std::filesystem::path path, Bytes bytes,
                                                                          bool flush, read::RetrySleep sleep) {
  const auto& driver = brel_io::Driver::global();
  brel_io::OpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  options.no_follow = true;  // see open_sized
  auto backoff = file_backoff(100);
  for (;;) {
    // The awaitable is made in its own statement: g++ 12 destroys argument objects of a
    // call inside a co_await expression twice.
    auto pending = driver->write_file(path, options, SharedBytesBuffer{bytes}, flush);
    auto written = co_await std::move(pending);
    if (written) co_return co_await driver->metadata(path);
    if (!retry::is_transient_io_error(written.error())) co_return std::unexpected(std::move(written.error()));
    if (!co_await backoff_wait(backoff, sleep)) co_return std::unexpected(std::move(written.error()));
  }
}

}  // namespace brel_storage::fs_util

namespace brel_storage::read {

namespace es = brel_error_set;

std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view suffix) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  // No extension: no dot, or a name that starts with its only dot.
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string temp = has_extension ? name : name + ".";
  temp += suffix;
  return target.parent_path() / temp;
}

namespace {

// Owns a temporary file until it was renamed over its target. `remove` deletes it; a
// guard dropped while still armed (a cancelled read) removes it in the background.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (path_) brel_base::runtime::spawn(brel_base::runtime::worker_handle(), remove_file(*path_)).detach();
  }

  void disarm() { path_.reset(); }

  asio::awaitable<void> remove() {
    if (!path_) co_return;
    auto path = std::move(*path_);
    path_.reset();
    co_await remove_file(std::move(path));
  }

 private:
  static asio::awaitable<void> remove_file(std::filesystem::path path) {
    auto removed = co_await brel_io::Driver::global()->remove_file(path);
    if (!removed && removed.error().kind() != brel_io::ErrorKind::NotFound) {
      BREL_LOG_WARN(kLogTarget, "failed to remove temporary file {}: {}", path.string(), removed.error().message());
    }
  }

  std::optional<std::filesystem::path> path_;
};

asio::awaitable<Result<void>> rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  const std::string message = fmt::format("rename {} -> {}", temp.string(), target.string());
  auto rename = brel_io::Driver::global()->rename(temp, target);
  BREL_CO_CHECK_CTX(co_await std::move(rename), message);
  co_return Result<void>{};
}

// Opens the working file and gives it its final length, retrying any failure.
asio::awaitable<Result<std::shared_ptr<brel_io::File>>> open_sized(const std::filesystem::path& working,
                                                                   const std::filesystem::path& target,
                                                                   uint64_t length, const RetrySleep& sleep) {
  brel_io::OpenOptions options;
  options.read = true;
  options.write = true;
  options.create = true;
  // The working file sits in the working tree beside the target: a link placed at its
  // name is refused, never written through.
  options.no_follow = true;
  auto backoff = fs_util::file_backoff(10);
  for (;;) {
    std::optional<brel_io::IoError> failure;
    auto opened = co_await brel_io::Driver::global()->open(working, options);
    if (opened) {
      auto file = std::make_shared<brel_io::File>(std::move(*opened));
      auto sized = co_await file->set_len(length);
      if (sized) co_return file;
      failure = std::move(sized.error());
    } else {
      failure = std::move(opened.error());
    }
    if (!co_await backoff_wait(backoff, sleep)) {
      co_return std::unexpected(Error::from_source(std::move(*failure), "failed to open file: " + target.string()));
    }
  }
}

asio::awaitable<Result<FileOutcome>> write_leaf(const ReadRequest& request, const FetchedFragment& root,
                                                uint64_t begin, uint64_t end, const std::filesystem::path& target,
                                                const std::filesystem::path& working, TempFileGuard& guard) {
  if (end > root.payload.size()) {
    co_return std::unexpected(internal_error(
        fmt::format("content range {}..{} reaches past the {} byte root", begin, end, root.payload.size())));
  }
  const Bytes piece = root.payload.slice(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  auto backoff = fs_util::file_backoff(10);
  brel_io::Metadata metadata;
  for (;;) {
    auto written = co_await fs_util::write_file_with_retry(working, piece, request.options.flush_to_disk,
                                                           request.retry_sleep);
    if (written) {
      metadata = *written;
      break;
    }
    if (!co_await backoff_wait(backoff, request.retry_sleep)) {
      co_return std::unexpected(Error::from_source(std::move(written.error()), "write to file: " + target.string()));
    }
  }
  if (working != target) {
    BREL_CO_CHECK(co_await rename_over(working, target));
    guard.disarm();
  }
  co_return FileOutcome{true, metadata};
}

asio::awaitable<Result<FileOutcome>> write_list(const ReadRequest& request, FetchedFragment root, uint64_t begin,
                                                uint64_t end, const std::filesystem::path& target,
                                                const std::filesystem::path& working, TempFileGuard& guard) {
  // The file is sized from the list only once its entries bear that size out.
  BREL_CO_CHECK(co_await defragment::check_content_bound(request, root, begin, end));
  const uint64_t length = end - begin;
  BREL_CO_TRY(auto file, co_await open_sized(working, target, length, request.retry_sleep));
  auto pipeline = defragment::read_pipeline(request, std::move(root), begin, end, defragment::FileTarget{file, length});
  BREL_CO_CHECK(co_await std::move(pipeline));
  if (request.options.flush_to_disk) {
    BREL_CO_CHECK_CTX(co_await file->sync_all(), "flush file");
  }
  file.reset();
  if (working != target) {
    BREL_CO_CHECK(co_await rename_over(working, target));
    guard.disarm();
  }
  co_return FileOutcome{true, std::nullopt};
}

}  // namespace

asio::awaitable<Result<FileOutcome>> write_fragment_to_file(ReadRequest request, FetchedFragment root,
                                                            std::optional<ReadRange> range,
                                                            std::filesystem::path target, std::string_view temp_suffix) {
  request.options.decompress = true;
  // A range that starts beyond the content writes nothing: the target stays as it is.
  if (range && range->start > root.header.size_content) co_return FileOutcome{};
  const auto [begin, end] = clamp(range, root.header.size_content);
  const bool in_place = request.options.write_in_place;
  const std::filesystem::path working = in_place ? target : temporary_path(target, temp_suffix);
  TempFileGuard guard(in_place ? std::nullopt : std::optional(working));
  Result<FileOutcome> outcome;
  if (root.header.is_list()) {
    outcome = co_await write_list(request, std::move(root), begin, end, target, working, guard);
  } else {
    outcome = co_await write_leaf(request, root, begin, end, target, working, guard);
  }
  // A failure leaves neither a temporary file nor a changed target.
  if (!outcome) co_await guard.remove();
  co_return outcome;
}

asio::awaitable<Result<std::pair<fragment::Fragment, FileOutcome>>> get_file(ReadRequest request,
                                                                            std::optional<ReadRange> range,
                                                                            std::filesystem::path target,
                                                                            std::string_view temp_suffix) {
  auto permit = co_await concurrency::acquire_file_permit();
  if (!permit) {
    auto err = internal_error("Failed to acquire file limit permit");
    err.push_context("permit failed");
    co_return std::unexpected(std::move(err));
  }
  request.options.decompress = true;
  BREL_CO_TRY(auto root, co_await read_fragment(request));
  const fragment::Fragment header = root.header;
  BREL_CO_TRY(auto outcome, co_await write_fragment_to_file(std::move(request), std::move(root), range,
                                                            std::move(target), temp_suffix));
  co_return std::pair{header, std::move(outcome)};
}

}  // namespace brel_storage::read
