#include "brel-storage/local/mutable_store_bucket.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-io/fs.h"

namespace brel_storage::local::mutable_store {

namespace stdfs = std::filesystem;
using brel_error_set::Traced;
using brel_error_set::StorageError;
using brel_io::IoError;
using brel_io::FileSystem;

int compare_record(const MutableKey& key_a, const MutablePartition& part_a, const MutableKey& key_b,
                   const MutablePartition& part_b) {
  int c = std::memcmp(key_a.data(), key_b.data(), key_a.size());
  if (c == 0) c = std::memcmp(part_a.data(), part_b.data(), part_a.size());
  return c;
}

FindResult MutableBucket::find(const MutablePartition& partition, const MutableKey& key) const {
  std::size_t lo = 0;
  std::size_t hi = index.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const MutableEntry& e = entry_at(mid);
    int c = compare_record(key, partition, e.key, e.partition);
    if (c == 0) return FindResult{true, e.value, mid};
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return FindResult{false, MutableValue{}, lo};
}

void MutableBucket::insert(std::size_t position, const MutableEntry& entry) {
  auto number = static_cast<uint32_t>(entries.size());
  entries.push(entry);
  index.insert(position, number);
}

void MutableBucket::set_value(std::size_t position, const MutableValue& value) {
  entries[index[position]].value = value;
}

uint8_t bucket_number(uint8_t key_byte1, uint64_t bucket_count) {
  if (bucket_count < 2) return 0;
  uint64_t quotient = 256 / bucket_count;
  unsigned shift = quotient == 0 ? 0 : static_cast<unsigned>(__builtin_ctzll(quotient));
  return static_cast<uint8_t>(key_byte1 >> shift);
}

stdfs::path group_dir(const stdfs::path& store_dir, uint8_t group) {
  return store_dir / "index" / fmt::format("{:02x}", group);
}

stdfs::path bucket_path(const stdfs::path& store_dir, uint8_t group, uint8_t bucket) {
  return group_dir(store_dir, group) / fmt::format("index_{:02x}", bucket);
}

namespace {

uint32_t read_u32(const std::byte* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_u32(std::byte* p, uint32_t v) { std::memcpy(p, &v, 4); }

// What the blocking part of a bucket read found.
struct ReadOutcome {
  enum class Kind { Absent, Empty, Loaded, Corrupt, Incompatible, OpenFailed, ReadFailed };
  Kind kind = Kind::Empty;
  std::optional<IoError> error;
  std::string cause;
  EntryVec entries;
  IndexVec index;

  static ReadOutcome of(Kind k) {
    ReadOutcome o;
    o.kind = k;
    return o;
  }
  static ReadOutcome corrupt(std::string cause) {
    ReadOutcome o;
    o.kind = Kind::Corrupt;
    o.cause = std::move(cause);
    return o;
  }
};

// Fills every chunk of `v` from consecutive file bytes starting at `offset`. A file that
// ends early gives UnexpectedEof (the bucket is corrupt); any other error is a failed read.
template <class V>
brel_io::IoResult<void> read_chunks(FileSystem& fs, int fd, V& v, uint64_t offset) {
  using T = std::remove_reference_t<decltype(v[0])>;
  const std::size_t per = V::kPerBlock;
  for (std::size_t first = 0; first < v.size(); first += per) {
    const std::size_t count = std::min(per, v.size() - first);
    std::span<std::byte> dst(reinterpret_cast<std::byte*>(&v[first]), count * sizeof(T));
    if (auto r = brel_io::read_fully(fs, fd, dst, offset, brel_io::psync::read_length_eof); !r) return r;
    offset += dst.size();
  }
  return {};
}

// The index must name every entry once, in strictly ascending record order; anything
// else would make lookups read outside the entries or find the wrong record.
std::optional<std::string> check_index(const EntryVec& entries, const IndexVec& index) {
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (index[i] >= n)
      return fmt::format("mutable store bucket index entry {} names entry {} of {}", i, index[i], n);
    if (i > 0) {
      const MutableEntry& a = entries[index[i - 1]];
      const MutableEntry& b = entries[index[i]];
      if (compare_record(a.key, a.partition, b.key, b.partition) >= 0)
        return fmt::format("mutable store bucket index is out of order at position {}", i);
    }
  }
  return std::nullopt;
}

ReadOutcome read_bucket_file(const stdfs::path& path, FileSystem& fs) {
  brel_io::OpenRequest req;
  req.read = true;
  auto head = brel_io::open_and_read_head(fs, path, req, kReadAhead);
  if (!head) {
    if (head.error().kind() == brel_io::ErrorKind::NotFound) return ReadOutcome::of(ReadOutcome::Kind::Absent);
    ReadOutcome o = ReadOutcome::of(ReadOutcome::Kind::OpenFailed);
    o.error = std::move(head.error());
    return o;
  }
  const uint64_t size = head->metadata.size;
  const std::span<const std::byte> buf = std::as_bytes(head->head.span());
  if (size < kHeaderSize || buf.size() < kHeaderSize)
    return ReadOutcome::corrupt(fmt::format("file size {} smaller than header size {}", size, kHeaderSize));
  const uint64_t n = (size - kHeaderSize) / (kEntrySize + kIndexSize);
  if (n == 0) return ReadOutcome::of(ReadOutcome::Kind::Empty);

  const uint32_t version = read_u32(buf.data());
  if (version > kNewestVersion && version < 0xFFFF) return ReadOutcome::of(ReadOutcome::Kind::Incompatible);
  const uint32_t count = read_u32(buf.data() + 8);
  if (count != n)
    return ReadOutcome::corrupt(
        fmt::format("mutable store bucket header has invalid count {} when expecting {}", count, n));

  ReadOutcome o = ReadOutcome::of(ReadOutcome::Kind::Loaded);
  if (size <= buf.size()) {
    // The whole file is in the buffer.
    std::span<const std::byte> rest = buf.subspan(kHeaderSize);
    auto index = IndexVec::read_from(rest, n);
    if (!index) return ReadOutcome::corrupt("read sorted index: " + index.error().message());
    auto entries = EntryVec::read_from(rest, n);
    if (!entries) return ReadOutcome::corrupt("read entries: " + entries.error().message());
    o.index = std::move(*index);
    o.entries = std::move(*entries);
  } else {
    // The rest is read straight into the chunks.
    const int fd = head->fd.get();
    o.index = IndexVec::with_len(n);
    o.entries = EntryVec::with_len(n);
    auto read = read_chunks(fs, fd, o.index, kHeaderSize);
    if (read) read = read_chunks(fs, fd, o.entries, kHeaderSize + n * kIndexSize);
    if (!read) {
      // Only a file shorter than its header says is corrupt; a read that failed says
      // nothing about the file and must not get it set aside.
      if (read.error().kind() == brel_io::ErrorKind::UnexpectedEof)
        return ReadOutcome::corrupt("read bucket data: " + read.error().message());
      ReadOutcome failed = ReadOutcome::of(ReadOutcome::Kind::ReadFailed);
      failed.error = std::move(read.error());
      return failed;
    }
  }
  if (auto err = check_index(o.entries, o.index)) return ReadOutcome::corrupt(std::move(*err));
  return o;
}

stdfs::path with_suffix(const stdfs::path& path, std::string_view suffix) {
  stdfs::path p = path;
  p += std::string(suffix);
  return p;
}

// Moves a corrupt bucket file aside under the first free name of "<file>.corrupt",
// "<file>.2.corrupt", "<file>.3.corrupt", ...; never over an earlier copy. Gives the name
// used, or none when the file was gone already.
brel_io::IoResult<std::optional<stdfs::path>> set_aside(const stdfs::path& path, FileSystem& fs) {
  for (uint32_t n = 1;; ++n) {
    stdfs::path aside = n == 1 ? with_suffix(path, ".corrupt") : with_suffix(path, fmt::format(".{}.corrupt", n));
    auto moved = fs.rename_noreplace(path, aside);
    if (moved) return std::optional<stdfs::path>(std::move(aside));
    if (moved.error().kind() == brel_io::ErrorKind::NotFound) return std::optional<stdfs::path>();
    if (moved.error().kind() != brel_io::ErrorKind::AlreadyExists || n == UINT32_MAX)
      return brel_io::fail(std::move(moved.error()));
  }
}

}  // namespace

asio::awaitable<MutableResult<void>> read_bucket(stdfs::path store_dir, uint8_t group, uint8_t bucket_no,
                                                 std::shared_ptr<BucketCell> cell, bool fail_on_corrupt,
                                                 brel_io::FsRef fs) {
  MutableBucket& bucket = cell->bucket;
  if (bucket.loaded) co_return MutableResult<void>{};
  auto file_permit = co_await bucket.write_lock.exclusive();
  if (bucket.loaded) co_return MutableResult<void>{};

  stdfs::path path = bucket_path(store_dir, group, bucket_no);
  // (Jobs are named before they are awaited: g++ 12 destroys a capturing lambda inside a
  // co_await expression twice.)
  auto read_job = [path, fs] { return read_bucket_file(path, *fs); };
  ReadOutcome outcome = co_await brel_io::detail::run_blocking(std::move(read_job));

  switch (outcome.kind) {
    case ReadOutcome::Kind::Absent:
    case ReadOutcome::Kind::Empty:
      bucket.entries = EntryVec();
      bucket.index = IndexVec();
      break;
    case ReadOutcome::Kind::Loaded:
      bucket.entries = std::move(outcome.entries);
      bucket.index = std::move(outcome.index);
      break;
    case ReadOutcome::Kind::OpenFailed:
      co_return std::unexpected(
          Traced<StorageError>::from_source(std::move(*outcome.error), "opening mutable store bucket file"));
    case ReadOutcome::Kind::ReadFailed:
      co_return std::unexpected(
          Traced<StorageError>::from_source(std::move(*outcome.error), "reading mutable store bucket file"));
    case ReadOutcome::Kind::Incompatible: {
      auto err = Traced<StorageError>::from_message(
          "Incompatible store version encountered, please update your client to the latest version");
      err.push_context("Failed to deserialize storage bucket");
      co_return std::unexpected(std::move(err));
    }
    case ReadOutcome::Kind::Corrupt: {
      if (fail_on_corrupt)
        co_return std::unexpected(Traced<StorageError>::from_message(
            fmt::format("corrupt mutable store bucket {}: {}", path.string(), outcome.cause)));
      // The file is kept beside the bucket, so that its records can still be recovered
      // by hand; the bucket starts over empty. Every corruption gets its own copy.
      BREL_LOG_WARN(kLogTarget,
                    "Resetting corrupt mutable bucket {} after deserialize failure: {}. Bucket lookup state "
                    "lost; entries repopulate from the immutable store / remote on next sync.",
                    path.string(), outcome.cause);
      // The records the file's size says it held (its header is not to be trusted).
      auto count_job = [path, fs]() -> uint64_t {
        auto meta = fs->metadata(path);
        if (!meta || meta->size < kHeaderSize) return 0;
        return (meta->size - kHeaderSize) / (kEntrySize + kIndexSize);
      };
      const uint64_t records = co_await brel_io::detail::run_blocking(std::move(count_job));
      auto move_job = [path, fs] { return set_aside(path, *fs); };
      auto moved = co_await brel_io::detail::run_blocking(std::move(move_job));
      if (!moved)
        co_return std::unexpected(Traced<StorageError>::from_source(
            std::move(moved.error()), "Failed to remove corrupt mutable store bucket"));
      if (*moved) {
        BREL_LOG_WARN(kLogTarget, "Corrupt mutable bucket {} kept as {}", path.string(), (*moved)->string());
        // What the host is told of the repair: the store, the bucket and what was set aside.
        BREL_LOG_WARN(kLogTarget,
                      "Mutable store {} repaired: bucket {:02x}/{:02x} was damaged; {} records set aside in {}",
                      store_dir.string(), group, bucket_no, records, (*moved)->string());
      }
      bucket.entries = EntryVec();
      bucket.index = IndexVec();
      break;
    }
  }
  bucket.loaded = true;
  co_return MutableResult<void>{};
}

MutableResult<std::vector<std::byte>> encode_bucket(uint32_t group_version, const MutableBucket& bucket) {
  if (bucket.entries.size() != bucket.index.size())
    return std::unexpected(
        Traced<StorageError>::from_message("mutable store bucket entry and index count mismatch"));
  const std::size_t n = bucket.entries.size();
  std::vector<std::byte> out(kHeaderSize + n * (kIndexSize + kEntrySize));
  put_u32(out.data(), group_version);
  put_u32(out.data() + 8, static_cast<uint32_t>(n));
  std::size_t at = kHeaderSize;
  for (auto slice : bucket.index.byte_slices()) {
    std::memcpy(out.data() + at, slice.data(), slice.size());
    at += slice.size();
  }
  for (auto slice : bucket.entries.byte_slices()) {
    std::memcpy(out.data() + at, slice.data(), slice.size());
    at += slice.size();
  }
  return out;
}

asio::awaitable<MutableResult<void>> write_bucket(stdfs::path path, uint32_t group_version,
                                                  const MutableBucket& bucket, bool sync, brel_io::FsRef fs) {
  // The bytes are taken under the caller's locks; the file work runs as one job.
  auto encoded = encode_bucket(group_version, bucket);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto write_job = [path, sync, fs, data = std::move(*encoded)]() -> brel_io::IoResult<void> {
    const stdfs::path parent = path.parent_path();
    (void)brel_io::create_dirs(*fs, parent);  // the open reports
    brel_io::OpenRequest req;
    req.read = true;
    req.write = true;
    req.create = true;
    req.truncate = true;
    const std::span<const std::byte> segments[] = {std::span<const std::byte>(data)};
    // Always written beside the file and moved over it: a process stopped in the middle
    // leaves the old file or the new one, never a torn bucket; only the flushes to disk
    // depend on `sync`.
    return brel_io::write_replace(*fs, with_suffix(path, ".tmp"), path, req, segments, sync);
  };
  auto result = co_await brel_io::detail::run_blocking(std::move(write_job));
  if (!result)
    co_return std::unexpected(
        Traced<StorageError>::from_source(std::move(result.error()), "writing mutable store bucket"));
  co_return MutableResult<void>{};
}

}  // namespace brel_storage::local::mutable_store
