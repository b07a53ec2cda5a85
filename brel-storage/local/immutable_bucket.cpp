#include "brel-storage/local/immutable_bucket.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-io/fs.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/io_job.h"
#include "brel-storage/local/maintenance_trigger.h"
#include "brel-storage/log_targets.h"

namespace brel_storage::local::immutable_store {

namespace {

using brel_io::FileSystem;
using brel_io::FsRef;
using brel_error_set::Internal;
using brel_error_set::Traced;
using brel_io::ErrorKind;
using brel_io::IoError;
using brel_io::IoResult;
using Path = std::filesystem::path;

int cmp(std::span<const uint8_t> a, std::span<const uint8_t> b) { return std::memcmp(a.data(), b.data(), a.size()); }

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

size_t stride_of(uint32_t version) { return version == 2 || version == 3 ? 96 : 100; }

// A load reads this much of a bucket file first: the whole of any bucket of up to 2,621
// entries.
constexpr uint64_t kFirstRead = 262144;

// What the header says about a file of `length` bytes that begins with `head` (at least
// the 16 header bytes when the file has them): a settled outcome (corrupt, written by a
// newer program, or empty whatever its count says), or none when the body is to be read.
std::optional<DecodeOutcome> check_header(std::span<const uint8_t> head, uint64_t length, const Path& path) {
  if (length < kHeaderSize || head.size() < kHeaderSize)
    return Corrupt{fmt::format("file size {} smaller than header size {}", length, kHeaderSize)};
  uint32_t version = load_u32(head.data());
  if (version >= 6 && version < 65535) return Incompatible{version};
  if (version == 0 || version >= 65535) return Corrupt{fmt::format("invalid store version {}", version)};
  const size_t stride = stride_of(version);
  const uint64_t body = length - kHeaderSize;
  if (body < stride) {
    Decoded empty;
    empty.version = version;
    return empty;
  }
  // The count must account for the whole length: a file longer than its entries is
  // corrupt, and nothing beyond its first read is taken into memory before this is known.
  const uint64_t n = body / stride;
  const uint32_t count = load_u32(head.data() + 8);
  if (count != static_cast<uint32_t>(n))
    return Corrupt{fmt::format("bad index file, unexpected count {} when expecting {} for index file {}", count, n,
                               path.string())};
  return std::nullopt;
}

// Reads and decodes a bucket file; none when it does not exist. Its first kFirstRead bytes
// are read, and the rest only once the header's count has accounted for the file's length.
IoResult<std::optional<DecodeOutcome>> load_bucket_file(const Path& path, FileSystem& fs) {
  auto fd = fs.open(path, brel_io::OpenRequest{.read = true});
  if (!fd) {
    if (fd.error().kind() == ErrorKind::NotFound) return std::optional<DecodeOutcome>{};
    return brel_io::fail(std::move(fd.error()));
  }
  auto meta = fs.file_metadata(fd->get());
  if (!meta) return brel_io::fail(std::move(meta.error()));
  const uint64_t length = meta->size;
  // A file that ends before its length said is corrupt; any other failure is returned.
  auto read_part = [&](std::vector<uint8_t>& bytes, uint64_t from) -> IoResult<std::optional<Corrupt>> {
    std::span<std::byte> dst(reinterpret_cast<std::byte*>(bytes.data()) + from, bytes.size() - from);
    auto r = brel_io::read_fully(fs, fd->get(), dst, from, brel_io::psync::read_length_eof);
    if (r) return std::optional<Corrupt>{};
    if (r.error().kind() == ErrorKind::UnexpectedEof)
      return std::optional<Corrupt>{Corrupt{fmt::format("read bucket data: {}", r.error().message())}};
    return brel_io::fail(std::move(r.error()));
  };
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min(length, kFirstRead)));
  auto first = read_part(bytes, 0);
  if (!first) return brel_io::fail(std::move(first.error()));
  if (*first) return std::optional<DecodeOutcome>{std::move(**first)};
  if (auto settled = check_header(bytes, length, path)) return std::optional<DecodeOutcome>{std::move(*settled)};
  if (length > bytes.size()) {
    const uint64_t from = bytes.size();
    bytes.resize(static_cast<size_t>(length));
    auto rest = read_part(bytes, from);
    if (!rest) return brel_io::fail(std::move(rest.error()));
    if (*rest) return std::optional<DecodeOutcome>{std::move(**rest)};
  }
  return std::optional<DecodeOutcome>{decode_bucket(bytes, path)};
}

}  // namespace

FindResult find_entry(const Bucket& bucket, const fragment::Address& address, const fragment::Partition& partition,
                      uint32_t wanted) {
  uint32_t lo = 0;
  uint32_t hi = static_cast<uint32_t>(bucket.index.size());
  bool remembered = false;
  uint32_t rem_pos = 0;
  uint32_t rem_level = 0;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    const ImmutableStoreEntry& cand = bucket.at(mid);
    int c = cmp(address.hash, cand.hash);
    if (c == 0) {
      if (wanted <= 1) return {mid, lo, 1};
      c = cmp(partition, cand.partition);
      if (wanted == 2) {
        if (c == 0) return {mid, lo, 2};
        if (!remembered) {
          remembered = true;
          rem_pos = mid;
          rem_level = 1;
        }
      } else {
        if (!remembered) {
          remembered = true;
          rem_pos = mid;
          rem_level = 1;
        }
        if (c == 0) {
          if (rem_level == 1) rem_pos = mid;
          c = cmp(address.context, cand.context);
          if (c == 0) return {mid, lo, 3};
          rem_level = 2;
        }
      }
    }
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return {remembered ? rem_pos : 0, lo, remembered ? rem_level : 0};
}

uint32_t insert_entry(Bucket& bucket, const ImmutableStoreEntry& entry) {
  FindResult f = find_entry(bucket, entry.address(), entry.partition, 3);
  uint32_t number = static_cast<uint32_t>(bucket.entries.size());
  bucket.entries.push_back(entry);
  bucket.index.insert(bucket.index.begin() + f.insert, number);
  return f.insert;
}

DecodeOutcome decode_bucket(std::span<const uint8_t> bytes, const Path& path) {
  if (auto settled = check_header(bytes, bytes.size(), path)) return std::move(*settled);
  Decoded out;
  out.version = load_u32(bytes.data());
  const uint64_t n = (bytes.size() - kHeaderSize) / stride_of(out.version);
  const uint8_t* p = bytes.data() + kHeaderSize;
  out.index.resize(n);
  std::memcpy(out.index.data(), p, n * 4);
  p += n * 4;
  out.entries.resize(n);
  if (out.version >= 4) {
    std::memcpy(out.entries.data(), p, n * kEntrySize);
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(static_cast<void*>(&out.entries[i]), p + i * kLegacyEntrySize, kLegacyEntrySize);
      out.entries[i].data.last_access = 0;
    }
  }
  // The index must be a permutation of the entry numbers: a value out of range would make
  // every search read outside the entries.
  std::vector<bool> seen(n, false);
  for (uint64_t k = 0; k < n; ++k) {
    uint32_t v = out.index[k];
    if (v >= n || seen[v])
      return Corrupt{fmt::format("read sorted index: value {} at position {} is out of range or repeated for {} entries",
                                 v, k, n)};
    seen[v] = true;
  }
  return out;
}

std::vector<uint8_t> encode_bucket(const Bucket& bucket, uint32_t version) {
  uint32_t count = static_cast<uint32_t>(bucket.entries.size());
  std::vector<uint8_t> out(kHeaderSize + 4 * size_t(count) + kEntrySize * size_t(count));
  uint32_t header[4] = {version, 0, count, 0};
  std::memcpy(out.data(), header, sizeof header);
  if (count != 0) {
    std::memcpy(out.data() + kHeaderSize, bucket.index.data(), 4 * size_t(count));
    std::memcpy(out.data() + kHeaderSize + 4 * size_t(count), bucket.entries.data(), kEntrySize * size_t(count));
  }
  return out;
}

asio::awaitable<brel_error_set::Result<void, Internal>> read_bucket(Path root, uint32_t group, uint32_t bucket_number,
                                                                    Bucket& bucket, std::atomic<uint8_t>& dirty,
                                                                    MaintenanceTrigger* maintenance, FsRef fs) {
  if (bucket.loaded) co_return brel_error_set::Result<void, Internal>{};
  auto file_lock = co_await bucket.file_lock.exclusive();
  if (bucket.loaded) co_return brel_error_set::Result<void, Internal>{};
  Path path = fan_out::bucket_path(root, group, bucket_number);

  struct Loaded {
    std::optional<Decoded> decoded;
    std::optional<Traced<Internal>> error;
  };
  auto io_op10 = io_job::run([path, fs]() -> Loaded {
    Loaded out;
    auto loaded = load_bucket_file(path, *fs);
    if (!loaded) {
      out.error = Traced<Internal>::from_source(std::move(loaded.error()), "Failed to deserialize storage bucket");
      return out;
    }
    if (!*loaded) {
      out.decoded.emplace();
      return out;
    }
    auto& outcome = **loaded;
    if (auto* d = std::get_if<Decoded>(&outcome)) {
      out.decoded.emplace(std::move(*d));
      return out;
    }
    if (auto* inc = std::get_if<Incompatible>(&outcome)) {
      out.error = Traced<Internal>::from_source(
          IoError::with_text(ErrorKind::Other,
                             fmt::format("Incompatible store version {} encountered, please update your client "
                                         "to the latest version",
                                         inc->version)),
          "Failed to deserialize storage bucket");
      return out;
    }
    const std::string& reason = std::get<Corrupt>(outcome).reason;
    BREL_LOG_WARN(log_targets::kImmutableStore,
                  "Resetting corrupt immutable bucket {} after deserialize failure: {}. Bucket lookup state lost; "
                  "pack file payloads remain until compaction.",
                  path.string(), reason);
    if (auto r = fs->remove_file(path); !r && r.error().kind() != ErrorKind::NotFound) {
      out.error = Traced<Internal>::from_source(std::move(r.error()), "Failed to remove corrupt storage bucket");
      return out;
    }
    out.decoded.emplace();
    return out;
  });
  Loaded loaded = co_await std::move(io_op10);
  if (loaded.error) co_return std::unexpected(std::move(*loaded.error));
  Decoded& d = *loaded.decoded;
  bool had_entries = !d.entries.empty();
  bucket.entries = std::move(d.entries);
  bucket.index = std::move(d.index);
  bucket.needs_pack_upgrade = had_entries && (d.version == 1 || d.version == 2);
  bucket.loaded = true;
  if (had_entries && d.version >= 1 && d.version <= 3) dirty.store(1);
  if (maintenance && had_entries) maintenance->add_entries(bucket.entries.size());
  co_return brel_error_set::Result<void, Internal>{};
}

asio::awaitable<brel_error_set::Result<void, Internal>> write_bucket(Path dest, const Bucket& bucket,
                                                                     brel_base::sync::RwLockGuard file_lock, uint32_t version,
                                                                     std::atomic<uint8_t>& dirty, bool durable, FsRef fs) {
  if (bucket.entries.size() != bucket.index.size()) {
    dirty.store(1);
    auto e = Traced<Internal>::from_message("Immutable store entry and index count mismatch");
    e.push_context("Failed to serialize storage bucket");
    co_return std::unexpected(std::move(e));
  }
  std::vector<uint8_t> image = encode_bucket(bucket, version);
  auto io_op11 = io_job::run([dest, durable, fs, image = std::move(image)]() -> IoResult<void> {
    // Always written beside the file and renamed over it, flushed or not: a process stopped
    // part way leaves the old bucket or the new one, never a torn file that would lose the
    // records earlier flushes confirmed. Only the syncs depend on `durable`. A "<dest>.tmp"
    // left by a stopped process is never read as a bucket and is replaced by the next write.
    const Path temp(dest.string() + ".tmp");
    const std::span<const std::byte> segments[] = {std::as_bytes(std::span(image))};
    const brel_io::OpenRequest req{.read = true, .write = true, .create = true, .truncate = true};
    auto written = brel_io::write_replace(*fs, temp, dest, req, segments, durable);
    if (!written && written.error().kind() == ErrorKind::NotFound) {
      if (auto mk = brel_io::create_dirs(*fs, dest.parent_path()); !mk) return brel_io::fail(std::move(mk.error()));
      written = brel_io::write_replace(*fs, temp, dest, req, segments, durable);
    }
    return written;
  });
  auto r = co_await std::move(io_op11);
  file_lock.release();
  if (!r) {
    // The next flush or background write must write this bucket again.
    dirty.store(1);
    co_return std::unexpected(Traced<Internal>::from_source(std::move(r.error()), "Failed to serialize storage bucket"));
  }
  co_return brel_error_set::Result<void, Internal>{};
}

asio::awaitable<brel_error_set::Result<void, Internal>> flush_bucket(Path root, uint32_t group, uint32_t bucket_number,
                                                                     const Bucket& bucket, std::atomic<uint8_t>& dirty,
                                                                     uint32_t version, bool durable, FsRef fs) {
  auto file_lock = co_await const_cast<Bucket&>(bucket).file_lock.exclusive();
  if (dirty.exchange(0) != 1) co_return brel_error_set::Result<void, Internal>{};
  co_return co_await write_bucket(fan_out::bucket_path(root, group, bucket_number), bucket, std::move(file_lock),
                                  version, dirty, durable, std::move(fs));
}

namespace {
// Whether `path` is a directory; a path that is gone is not. Any other failure is returned:
// taken as "not there" it would hide files from the scans below.
IoResult<bool> is_dir_at(FileSystem& fs, const Path& path) {
  auto meta = fs.metadata(path);
  if (meta) return meta->is_dir();
  if (meta.error().kind() == ErrorKind::NotFound) return false;
  return brel_io::fail(std::move(meta.error()));
}

// Calls `f(path, is_dir)`, which returns IoResult<void>, for every bucket file name in
// `dir` (none when `dir` does not exist); stops at the first failure.
template <class F>
IoResult<void> for_each_bucket_file(const Path& dir, FileSystem& fs, F&& f) {
  auto names = fs.list(dir);
  if (!names) {
    if (names.error().kind() == ErrorKind::NotFound) return {};
    return brel_io::fail(std::move(names.error()));
  }
  for (const auto& name : *names) {
    if (!name.starts_with("index_") || name.ends_with(".new") || name.ends_with(".tmp")) continue;
    auto is_dir = is_dir_at(fs, dir / name);
    if (!is_dir) return brel_io::fail(std::move(is_dir.error()));
    if (auto r = f(dir / name, *is_dir); !r) return r;
  }
  return {};
}
}  // namespace

IoResult<bool> has_legacy_buckets(const Path& root, FileSystem& fs) {
  auto names = fs.list(root / "index");
  if (!names) {
    if (names.error().kind() == ErrorKind::NotFound) return false;
    return brel_io::fail(std::move(names.error()));
  }
  std::vector<Path> dirs;
  for (const auto& name : *names) {
    auto is_dir = is_dir_at(fs, root / "index" / name);
    if (!is_dir) return brel_io::fail(std::move(is_dir.error()));
    if (*is_dir) dirs.push_back(root / "index" / name);
  }
  bool found = false;
  for (auto& dir : dirs) {
    auto scanned = for_each_bucket_file(dir, fs, [&](const Path& file, bool is_dir) -> IoResult<void> {
      if (found || is_dir) return {};
      auto fd = fs.open(file, brel_io::OpenRequest{.read = true});
      if (!fd) {
        if (fd.error().kind() == ErrorKind::NotFound) return {};
        return brel_io::fail(std::move(fd.error()));
      }
      uint8_t head[4];
      auto n = fs.read_at(fd->get(), std::as_writable_bytes(std::span(head)), 0);
      if (!n) return brel_io::fail(std::move(n.error()));
      // A file shorter than a header says nothing about the layout.
      if (*n == 4 && load_u32(head) < 4) found = true;
      return {};
    });
    if (!scanned) return brel_io::fail(std::move(scanned.error()));
    if (found) break;
  }
  return found;
}

IoResult<uint32_t> highest_referenced_pack(const Path& group_dir, FileSystem& fs) {
  uint32_t highest = 0;
  auto scanned = for_each_bucket_file(group_dir, fs, [&](const Path& file, bool is_dir) -> IoResult<void> {
    if (is_dir) return {};
    auto loaded = load_bucket_file(file, fs);
    if (!loaded) return brel_io::fail(std::move(loaded.error()));
    // Gone, corrupt or of another version: its entries are not served.
    if (!*loaded) return {};
    if (auto* d = std::get_if<Decoded>(&**loaded))
      for (auto& e : d->entries) highest = std::max(highest, e.data.pack_file);
    return {};
  });
  if (!scanned) return brel_io::fail(std::move(scanned.error()));
  return highest;
}

}  // namespace brel_storage::local::immutable_store
