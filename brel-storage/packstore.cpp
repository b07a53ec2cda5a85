#include "brel-storage/packstore.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/retry.h"
#include "brel-base/text.h"
#include "brel-io/fs.h"
#include "brel-io/psync_job.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/local/io_job.h"
#include "brel-storage/local/maintenance_trigger.h"

namespace brel_storage {

namespace {

constexpr const char* kTarget = "brel_storage::packstore";
using brel_io::FileSystem;
using brel_io::FsRef;
using brel_error_set::Internal;
using brel_error_set::Traced;
using brel_io::IoError;
using brel_io::IoResult;
using local::io_job::run;

Traced<Internal> message_error(std::string text, std::source_location loc = std::source_location::current()) {
  return Traced<Internal>::from_message(std::move(text), loc);
}
Traced<Internal> io_error(IoError e, std::string_view message,
                          std::source_location loc = std::source_location::current()) {
  return Traced<Internal>::from_source(std::move(e), message, loc);
}


constexpr brel_io::OpenRequest kOpenExisting{.read = true, .write = true};
constexpr brel_io::OpenRequest kOpenNew{.read = true, .write = true, .create = true, .truncate = true};


struct Listed {
  uint32_t id;
  brel_io::SharedHandle file;
  uint64_t size;
};
struct Listing {
  std::vector<Listed> files;
  std::optional<Traced<Internal>> error;
};

}  // namespace

DestinationBuffer DestinationBuffer::split_off(size_t at) {
  if (at > length) {
    std::fputs("split index out of bounds\n", stderr);
    std::abort();
  }
  DestinationBuffer rest{start + at, length - at};
  length = at;
  return rest;
}

namespace packstore {
std::optional<uint32_t> parse_id(std::string_view name) {
  const auto value = brel_base::text::parse_unsigned(name);
  if (!value || *value == 0 || *value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(*value);
}
}  // namespace packstore

std::shared_ptr<Packstore> Packstore::create(std::optional<std::filesystem::path> dir, uint64_t max_writeable,
                                             std::shared_ptr<local::MaintenanceTrigger> maintenance,
                                             ReferenceLimit reference_limit, FsRef fs) {
  std::shared_ptr<Packstore> p(new Packstore());
  p->fs_ = fs ? std::move(fs) : brel_io::default_file_system();
  if (dir) p->dir_ = *dir / "pack";
  p->max_writeable_ = max_writeable == 0 ? 1 : max_writeable;
  p->maintenance_ = std::move(maintenance);
  p->reference_limit_ = std::move(reference_limit);
  return p;
}

Packstore::~Packstore() = default;

asio::awaitable<PackResult<void>> Packstore::open() {
  auto table = co_await table_lock_.exclusive();
  auto list = co_await list_lock_.exclusive();
  if (!writeable_.empty()) co_return PackResult<void>{};
  uint64_t total = 0;
  if (dir_) {
    auto io_op1 = run([dir = *dir_, limit_fn = reference_limit_, fs = fs_]() -> Listing {
      Listing out;
      if (auto r = brel_io::create_dirs(*fs, dir); !r) {
        out.error = io_error(std::move(r.error()), fmt::format("Failed to create packstore directory {}", dir.string()));
        return out;
      }
      auto names = fs->list(dir);
      if (!names) {
        out.error = io_error(std::move(names.error()), fmt::format("Failed to read packstore directory {}", dir.string()));
        return out;
      }
      std::vector<uint32_t> ids;
      for (const auto& name : *names) {
        auto id = packstore::parse_id(name);
        if (!id) continue;
        // Only plain files: no directory, nor a link to anything. A pack file that cannot
        // be looked at fails the opening: left out, its number would be taken again by a
        // new, empty pack file.
        auto meta = fs->symlink_metadata(dir / name);
        if (!meta) {
          if (meta.error().kind() == brel_io::ErrorKind::NotFound) continue;
          out.error = io_error(std::move(meta.error()), fmt::format("Failed reading packstore file {}", name));
          return out;
        }
        if (meta->is_dir() || meta->is_symlink()) continue;
        ids.push_back(*id);
      }
      uint32_t highest = 0;
      for (uint32_t id : ids) highest = std::max(highest, id);
      // Ids are dense; a listing with gaps may hold a stray file with a huge number, which
      // would otherwise make the opening create every missing file below it.
      if (highest > ids.size() && limit_fn) {
        // Taken too low, the limit would leave out a pack file the index still refers
        // to, and a new pack file would take its number.
        auto referenced = limit_fn();
        if (!referenced) {
          out.error = io_error(std::move(referenced.error()),
                               fmt::format("Failed to read the pack file references of {}", dir.string()));
          return out;
        }
        uint64_t limit = std::max<uint64_t>(*referenced, ids.size());
        uint32_t capped = 0;
        for (uint32_t id : ids) {
          if (id <= limit) {
            capped = std::max(capped, id);
          } else {
            BREL_LOG_WARN(kTarget, "Ignoring stray pack file {} above the highest referenced pack file {}",
                          (dir / std::to_string(id)).string(), limit);
          }
        }
        highest = capped;
      }
      // Only the pack files that exist are opened. Ids are dense as the store writes them,
      // but a gap (or a stray high number) is never filled with empty files: no entry can
      // refer to a payload in a file that is not there.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      for (uint32_t id : ids) {
        if (id > highest) break;
        auto path = dir / std::to_string(id);
        auto fd = fs->open(path, kOpenExisting);
        if (!fd && fd.error().kind() == brel_io::ErrorKind::NotFound) continue;  // only "+6" or "006"
        if (!fd) {
          out.error = io_error(std::move(fd.error()), fmt::format("Failed opening packstore file {}", path.string()));
          return out;
        }
        auto meta = fs->file_metadata(fd->get());
        if (!meta) {
          out.error = io_error(std::move(meta.error()), fmt::format("Failed reading packstore file size {}", path.string()));
          return out;
        }
        out.files.push_back(Listed{id, brel_io::SharedHandle(std::move(*fd)), meta->size});
      }
      return out;
    });
    Listing listing = co_await std::move(io_op1);
    for (auto& f : listing.files) {
      auto pf = std::make_unique<Packfile>();
      pf->size = f.size;
      pf->file = std::move(f.file);
      pf->id = f.id;
      total += f.size;
      if (f.size < kPackfileLimit) writeable_.push_back(f.id);
      table_.push_back(std::move(pf));
    }
    if (listing.error) co_return std::unexpected(std::move(*listing.error));
  }
  (void)co_await add_writeable();  // a failure shows later as "No more packfiles"
  list.release();
  table.release();
  if (maintenance_ && total != 0) maintenance_->add_bytes(total);
  co_return PackResult<void>{};
}

asio::awaitable<PackResult<void>> Packstore::add_writeable() {
  while (writeable_.size() < max_writeable_) {
    uint32_t highest = table_.empty() ? 0 : table_.back()->id;
    if (highest == UINT32_MAX) co_return std::unexpected(message_error("No more packfiles"));
    uint32_t id = highest + 1;
    auto pf = std::make_unique<Packfile>();
    pf->id = id;
    if (dir_) {
      auto path = *dir_ / std::to_string(id);
      auto io_op2 = run([path, fs = fs_] { return fs->open(path, kOpenNew); });
      auto fd = co_await std::move(io_op2);
      if (!fd) co_return std::unexpected(io_error(std::move(fd.error()), fmt::format("Failed opening packstore file {}", path.string())));
      pf->file = brel_io::SharedHandle(std::move(*fd));
      pf->new_entry.store(true);
    }
    table_.push_back(std::move(pf));
    writeable_.push_back(id);
  }
  co_return PackResult<void>{};
}

asio::awaitable<PackResult<brel_base::sync::RwLockGuard>> Packstore::table_shared() {
  auto table = co_await table_lock_.shared();
  if (!table_.empty()) co_return std::move(table);
  table.release();
  BREL_CO_CHECK(co_await open());
  co_return co_await table_lock_.shared();
}

Packstore::Packfile* Packstore::find(uint32_t id) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), id,
                             [](const std::unique_ptr<Packfile>& pf, uint32_t wanted) { return pf->id < wanted; });
  return it != table_.end() && (*it)->id == id ? it->get() : nullptr;
}

asio::awaitable<PackResult<std::optional<uint32_t>>> Packstore::next_id(uint32_t after) {
  BREL_CO_TRY(auto table, co_await table_shared());
  auto it = std::upper_bound(table_.begin(), table_.end(), after,
                             [](uint32_t wanted, const std::unique_ptr<Packfile>& pf) { return wanted < pf->id; });
  if (it == table_.end()) co_return std::optional<uint32_t>{};
  co_return std::optional<uint32_t>{(*it)->id};
}

asio::awaitable<void> Packstore::retire(uint32_t id) {
  auto table = co_await table_lock_.exclusive();
  auto list = co_await list_lock_.exclusive();
  for (size_t i = 0; i < writeable_.size(); ++i) {
    if (writeable_[i] == id) {
      writeable_[i] = writeable_.back();
      writeable_.pop_back();
      break;
    }
  }
  (void)co_await add_writeable();
}

namespace {
// Writes the whole payload at the offset, retrying transient failures.
asio::awaitable<PackResult<void>> write_at(FileSystem& fs, brel_io::SharedHandle file, Bytes payload, uint64_t offset,
                                          brel_base::retry::Backoff backoff) {
  while (true) {
    auto io_op3 = run([&fs, &file, &payload, offset] {
      return fs.write_all_at(file.fd(), std::as_bytes(payload.span()), offset);
    });
    auto r = co_await std::move(io_op3);
    if (r) co_return PackResult<void>{};
    if (!retry::is_transient_io_error(r.error()) || !co_await backoff.wait())
      co_return std::unexpected(io_error(std::move(r.error()), "Failed writing to packstore file"));
  }
}

asio::awaitable<PackResult<void>> read_into_at(FileSystem& fs, brel_io::SharedHandle file, uint64_t offset,
                                               uint8_t* dest, size_t size, std::string_view message,
                                               brel_base::retry::Backoff backoff, bool* transient = nullptr) {
  // A payload the page cache holds is read on the calling thread without waiting; only
  // what would have to wait for the disk goes to an I/O thread.
  const size_t cached = fs.read_cached(file.fd(), std::span(reinterpret_cast<std::byte*>(dest), size), offset);
  dest += cached;
  offset += cached;
  size -= cached;
  if (size == 0) co_return PackResult<void>{};
  while (true) {
    auto io_op4 = run([&fs, &file, dest, size, offset]() -> IoResult<void> {
      return brel_io::read_fully(fs, file.fd(), std::span(reinterpret_cast<std::byte*>(dest), size), offset,
                                 brel_io::psync::read_length_eof);
    });
    auto r = co_await std::move(io_op4);
    if (r) co_return PackResult<void>{};
    bool passing = retry::is_transient_io_error(r.error());
    if (!passing || !co_await backoff.wait()) {
      if (transient) *transient = passing;
      co_return std::unexpected(io_error(std::move(r.error()), message));
    }
  }
}
}  // namespace

asio::awaitable<PackResult<std::pair<uint32_t, uint64_t>>> Packstore::store(Bytes payload) {
  if (payload.empty()) co_return std::unexpected(message_error("Failed to store invalid zero sized buffer"));
  BREL_CO_TRY(auto table, co_await table_shared());
  auto list = co_await list_lock_.shared();
  if (writeable_.empty()) co_return std::unexpected(message_error("No more packfiles"));
  size_t n = writeable_.size();
  size_t start = static_cast<size_t>((reinterpret_cast<uintptr_t>(payload.data()) + payload.size()) % n);
  Packfile* chosen = nullptr;
  brel_base::sync::RwLockGuard file_lock;
  for (size_t k = 0; k < n; ++k) {
    Packfile* pf = find(writeable_[(start + k) % n]);
    file_lock = pf->lock.try_exclusive();
    chosen = pf;
    if (file_lock.owns()) break;
  }
  list.release();
  if (!file_lock.owns()) file_lock = co_await chosen->lock.exclusive();

  uint64_t offset = chosen->size;
  chosen->dirty.store(true);
  if (chosen->file) {
    BREL_CO_CHECK(co_await write_at(*fs_, chosen->file, payload, offset, backoff_));
  } else {
    auto& buf = chosen->buffer;
    if (buf.capacity() - buf.size() < payload.size()) {
      size_t grow = std::max<size_t>(4194304, payload.size());
      buf.reserve(buf.capacity() + grow);
    }
    buf.insert(buf.end(), payload.data(), payload.data() + payload.size());
  }
  chosen->size += payload.size();
  uint64_t new_size = chosen->size;
  uint32_t id = chosen->id;
  file_lock.release();
  table.release();
  if (new_size >= kPackfileLimit) co_await retire(id);
  co_return std::pair<uint32_t, uint64_t>{id, offset};
}

asio::awaitable<PackResult<Bytes>> Packstore::read(uint32_t id, uint32_t offset, uint32_t size, bool* transient) {
  if (size == 0) co_return Bytes::allocate(0);
  if (id == 0) co_return std::unexpected(message_error("Invalid packfile"));
  BREL_CO_TRY(auto table, co_await table_shared());
  Packfile* pf = find(id);
  if (pf == nullptr) co_return std::unexpected(message_error("Invalid packfile"));
  auto lock = co_await pf->lock.shared();
  if (pf->id != id) co_return std::unexpected(message_error("Packfile ID mismatch index"));
  // The range must lie inside the pack file before room is made for it: a damaged index
  // entry can ask for gigabytes.
  if (!pf->file) {
    if (uint64_t(offset) + size > pf->buffer.size())
      co_return std::unexpected(message_error("Failed reading from packstore buffer, boundary violation"));
    Bytes out = Bytes::allocate(size);
    std::memcpy(out.mutable_data(), pf->buffer.data() + offset, size);
    co_return out;
  }
  if (uint64_t(offset) + size > pf->size)
    co_return std::unexpected(io_error(brel_io::psync::read_length_eof(), "Failed reading from packstore file"));
  Bytes out = Bytes::allocate(size);
  BREL_CO_CHECK(co_await read_into_at(*fs_, pf->file, offset, out.mutable_data(), size,
                                      "Failed reading from packstore file", backoff_, transient));
  co_return out;
}

asio::awaitable<PackResult<void>> Packstore::read_into(uint32_t id, uint32_t offset, uint32_t size,
                                                       DestinationBuffer dest) {
  if (size == 0) co_return PackResult<void>{};
  if (id == 0) co_return std::unexpected(message_error("Invalid packfile"));
  if (dest.length < size)
    co_return std::unexpected(message_error("Destination buffer is smaller than the payload to read"));
  BREL_CO_TRY(auto table, co_await table_shared());
  Packfile* pf = find(id);
  if (pf == nullptr) co_return std::unexpected(message_error("Invalid packfile"));
  auto lock = co_await pf->lock.shared();
  if (pf->id != id) co_return std::unexpected(message_error("Packfile ID mismatch index"));
  if (!pf->file) {
    if (uint64_t(offset) + size > pf->buffer.size())
      co_return std::unexpected(message_error("Failed reading from packstore buffer, boundary violation"));
    if (dest.start == nullptr)
      co_return std::unexpected(message_error("Destination buffer is smaller than the payload to read"));
    std::memcpy(dest.start, pf->buffer.data() + offset, size);
    co_return PackResult<void>{};
  }
  co_return co_await read_into_at(*fs_, pf->file, offset, dest.start, size,
                                  "Failed reading from packstore file into caller buffer", backoff_);
}

asio::awaitable<PackResult<void>> Packstore::obliterate(uint32_t id, uint32_t offset, uint32_t size) {
  // No payload the store writes is larger: a damaged entry's size must neither size the
  // zeros nor wipe the payloads that follow its own.
  if (size > FRAGMENT_SIZE_THRESHOLD)
    co_return std::unexpected(message_error(fmt::format(
        "Failed to obliterate packstore range, payload size {} exceeds FRAGMENT_SIZE_THRESHOLD {}", size,
        FRAGMENT_SIZE_THRESHOLD)));
  BREL_CO_TRY(auto table, co_await table_shared());
  Packfile* pf = find(id);
  if (pf == nullptr) co_return std::unexpected(message_error("Invalid packfile"));
  auto lock = co_await pf->lock.exclusive();
  if (pf->id != id) co_return std::unexpected(message_error("Packfile ID mismatch index"));
  // Only bytes of the pack file are zeroed: a range past its end names no payload, and
  // writing it would grow the file.
  if (uint64_t(offset) + size > pf->size)
    co_return std::unexpected(message_error(fmt::format(
        "Failed to obliterate packstore range, {} bytes at offset {} lie beyond the end of packfile {} ({} bytes)",
        size, offset, id, pf->size)));
  if (size == 0) co_return PackResult<void>{};
  pf->dirty.store(true);
  if (!pf->file) {
    std::memset(pf->buffer.data() + offset, 0, size);
    co_return PackResult<void>{};
  }
  Bytes zeros = Bytes::allocate(size);
  std::memset(zeros.mutable_data(), 0, size);
  BREL_CO_CHECK(co_await write_at(*fs_, pf->file, std::move(zeros), offset, backoff_));
  // The zeros must reach the disk before the caller drops the entry; the file stays
  // dirty either way, so a later sync tries again.
  auto io_op5 = run([file = pf->file, fs = fs_] { return fs->sync(file.fd()); });
  if (auto r = co_await std::move(io_op5); !r)
    co_return std::unexpected(io_error(std::move(r.error()), fmt::format("Failed to sync packstore file {}", id)));
  co_return PackResult<void>{};
}

asio::awaitable<PackResult<uint64_t>> Packstore::size() {
  BREL_CO_TRY(auto table, co_await table_shared());
  uint64_t total = 0;
  for (auto& pf : table_) {
    auto lock = co_await pf->lock.shared();
    total += pf->size;
  }
  co_return total;
}

asio::awaitable<PackResult<uint64_t>> Packstore::take_for_compaction(uint32_t id) {
  if (!dir_) co_return std::unexpected(message_error("No more packfiles"));
  if (id == 0) co_return std::unexpected(message_error("Invalid packfile"));
  uint64_t size = 0;
  {
    BREL_CO_TRY(auto table, co_await table_shared());
    Packfile* pf = find(id);
    if (pf == nullptr) co_return std::unexpected(message_error("No more packfiles"));
    auto lock = co_await pf->lock.shared();
    size = pf->size;
  }
  co_await retire(id);
  co_return size;
}

asio::awaitable<PackResult<void>> Packstore::truncate(uint32_t id) {
  if (!dir_) co_return std::unexpected(message_error("No more packfiles"));
  if (id == 0) co_return std::unexpected(message_error("Invalid packfile"));
  {
    auto list = co_await list_lock_.shared();
    if (std::find(writeable_.begin(), writeable_.end(), id) != writeable_.end()) {
      BREL_LOG_WARN(kTarget, "Tried truncating a writeable packfile {}", id);
      co_return std::unexpected(message_error("Cannot truncate a writeable packfile"));
    }
  }
  auto table = co_await table_lock_.exclusive();
  Packfile* pf = find(id);
  if (pf == nullptr) co_return std::unexpected(message_error("Invalid packfile"));
  if (pf == table_.back().get() && table_.size() > max_writeable_) {
    truncations_.fetch_add(1, std::memory_order_acq_rel);
    table_.pop_back();
    auto path = *dir_ / std::to_string(id);
    BREL_LOG_DEBUG(kTarget, "Discard compacted and truncated packfile {}", path.string());
    auto io_op6 = run([path, fs = fs_] { return fs->remove_file(path); });
    if (auto r = co_await std::move(io_op6); !r && r.error().kind() != brel_io::ErrorKind::NotFound)
      BREL_LOG_WARN(kTarget, "Failed to remove compacted packfile {}: {}", path.string(), r.error().message());
    co_return PackResult<void>{};
  }
  {
    auto lock = co_await pf->lock.exclusive();
    if (pf->file) {
      // A file that cannot be emptied stays out of the writeable list: appends would
      // otherwise land behind payloads that nothing refers to any more.
      auto io_op7 = run([file = pf->file, fs = fs_] { return fs->set_len(file.fd(), 0); });
      if (auto r = co_await std::move(io_op7); !r)
        co_return std::unexpected(io_error(std::move(r.error()), fmt::format("Failed to truncate packstore file {}", id)));
    }
    truncations_.fetch_add(1, std::memory_order_acq_rel);
    pf->buffer.clear();
    pf->size = 0;
    // The emptied length reaches the disk with the next sync.
    pf->dirty.store(pf->file ? true : false);
  }
  table.release();
  BREL_LOG_DEBUG(kTarget, "Truncated compacted packfile {} to zero", id);
  auto list = co_await list_lock_.exclusive();
  if (std::find(writeable_.begin(), writeable_.end(), id) == writeable_.end()) writeable_.push_back(id);
  co_return PackResult<void>{};
}

asio::awaitable<PackResult<void>> Packstore::sync_packfile(uint32_t id, bool sync) {
  auto table = co_await table_lock_.shared();
  Packfile* pf = id == 0 ? nullptr : find(id);
  if (pf == nullptr) co_return std::unexpected(message_error("Invalid packfile"));
  auto lock = co_await pf->lock.shared();
  if (pf->id != id) co_return std::unexpected(message_error("Packfile ID mismatch index"));
  // Without a sync the file stays dirty: nothing has reached the disk yet.
  if (!sync || !pf->dirty.exchange(false) || !pf->file) co_return PackResult<void>{};
  const bool new_entry = pf->new_entry.exchange(false);
  auto io_op8 = run([file = pf->file, fs = fs_, new_entry, dir = *dir_]() -> IoResult<void> {
    if (auto r = fs->sync(file.fd()); !r) return r;
    return new_entry ? fs->sync_dir(dir) : IoResult<void>{};
  });
  if (auto r = co_await std::move(io_op8); !r) {
    pf->dirty.store(true);
    if (new_entry) pf->new_entry.store(true);
    co_return std::unexpected(io_error(std::move(r.error()), fmt::format("Failed to sync packstore file {}", id)));
  }
  co_return PackResult<void>{};
}

asio::awaitable<PackResult<void>> Packstore::sync(bool sync) {
  // Without a sync every file stays dirty: nothing has reached the disk yet.
  if (!sync) co_return PackResult<void>{};
  // The table stays held shared, so no pack file goes away while it is synced.
  auto table = co_await table_lock_.shared();
  std::vector<Packfile*> to_sync;
  std::vector<std::pair<brel_io::SharedHandle, uint32_t>> files;
  bool new_entries = false;
  for (auto& pf : table_) {
    auto lock = co_await pf->lock.shared();
    if (pf->dirty.exchange(false) && pf->file) {
      to_sync.push_back(pf.get());
      files.emplace_back(pf->file, pf->id);
      new_entries |= pf->new_entry.exchange(false);
    }
  }
  if (to_sync.empty()) co_return PackResult<void>{};
  auto io_op9 = run([files = std::move(files), fs = fs_, new_entries, dir = *dir_] {
    std::vector<std::optional<IoError>> failures(files.size() + 1);
    for (size_t i = 0; i < files.size(); ++i)
      if (auto r = fs->sync(files[i].first.fd()); !r) failures[i] = std::move(r.error());
    // The names of new pack files, so that a power loss cannot take a synced file away.
    if (new_entries)
      if (auto r = fs->sync_dir(dir); !r) failures.back() = std::move(r.error());
    return failures;
  });
  auto failures = co_await std::move(io_op9);
  if (failures.back()) {
    for (auto* pf : to_sync) {
      pf->dirty.store(true);
      pf->new_entry.store(true);
    }
    co_return std::unexpected(io_error(std::move(*failures.back()), "Failed to sync packstore directory"));
  }
  // A file whose sync failed stays dirty, and the first failure is the result: nothing
  // written to it may be taken as being on disk.
  std::optional<Traced<Internal>> first;
  for (size_t i = 0; i < to_sync.size(); ++i) {
    if (!failures[i]) continue;
    to_sync[i]->dirty.store(true);
    if (!first)
      first = io_error(std::move(*failures[i]), fmt::format("Failed to sync packstore file {}", to_sync[i]->id));
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return PackResult<void>{};
}

asio::awaitable<std::vector<uint32_t>> Packstore::writeable_ids() {
  auto list = co_await list_lock_.shared();
  co_return writeable_;
}

asio::awaitable<size_t> Packstore::packfile_count() {
  auto table = co_await table_lock_.shared();
  co_return table_.size();
}

}  // namespace brel_storage
