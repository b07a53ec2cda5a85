// Fuzz targets of store and working-instance files: anchors, immutable and mutable bucket
// files, and pack references (the pack file, offset and size an index entry holds).
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brel-revision/state_anchor.h"
#include "brel-storage/local/immutable_bucket.h"
#include "brel-storage/local/mutable_store_bucket.h"
#include "brel-storage/packstore.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/memory_repository.h"

namespace {

namespace fs = std::filesystem;

const fs::path& files_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("brel-fuzz-files-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void put(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<std::uint8_t> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// An anchor file gives its first 48 bytes; a shorter one fails.
BREL_FUZZ_TARGET(anchor) {
  const fs::path file = files_dir() / "current";
  put(file, data, size);
  auto anchor = brel_fuzz::run(brel_revision::anchor::read_anchor_file(file));
  BREL_FUZZ_CHECK(anchor.has_value() == (size >= brel_revision::anchor::kAnchorBytes));
  if (anchor) BREL_FUZZ_CHECK(std::memcmp(anchor->data(), data, anchor->size()) == 0);
  return 0;
}

// A bucket file that decodes is written back to the same bytes (the older layouts: to a
// file that reads as the same entries).
BREL_FUZZ_TARGET(immutable_bucket) {
  namespace is = brel_storage::local::immutable_store;
  auto outcome = is::decode_bucket({data, size}, files_dir() / "index_00");
  auto* decoded = std::get_if<is::Decoded>(&outcome);
  if (decoded == nullptr) return 0;
  is::Bucket bucket;
  bucket.entries = decoded->entries;
  bucket.index = decoded->index;
  if (decoded->version >= 4) {
    // The header's two reserved words are written as zeros; bytes after the last whole
    // entry are not kept, and a body too short for one entry is an empty bucket whatever
    // its count said.
    const std::vector<std::uint8_t> written = is::encode_bucket(bucket, decoded->version);
    BREL_FUZZ_CHECK(written.size() <= size);
    std::vector<std::uint8_t> expected(data, data + written.size());
    std::memset(expected.data() + 4, 0, 4);
    std::memset(expected.data() + 12, 0, 4);
    if (decoded->entries.empty()) std::memset(expected.data() + 8, 0, 4);
    BREL_FUZZ_CHECK(written == expected);
    return 0;
  }
  // The older 88-byte entries are written back in the current layout: that file reads as
  // the same entries.
  const std::vector<std::uint8_t> written = is::encode_bucket(bucket, 5);
  auto again = is::decode_bucket(written, files_dir() / "index_00");
  auto* reread = std::get_if<is::Decoded>(&again);
  BREL_FUZZ_CHECK(reread != nullptr && reread->index == decoded->index &&
                  reread->entries.size() == decoded->entries.size());
  for (std::size_t i = 0; i < decoded->entries.size(); ++i) {
    BREL_FUZZ_CHECK(std::memcmp(&reread->entries[i], &decoded->entries[i], sizeof decoded->entries[i]) == 0);
  }
  return 0;
}

// A mutable store's bucket file read as the store reads it. Refused (the store is told to
// fail on a corrupt file), it stays as it was and the bucket stays empty.
BREL_FUZZ_TARGET(mutable_bucket) {
  namespace ms = brel_storage::local::mutable_store;
  const fs::path store = files_dir() / "mutable";
  const fs::path file = ms::bucket_path(store, 0, 0);
  put(file, data, size);
  auto cell = std::make_shared<ms::BucketCell>();
  auto read = brel_fuzz::run(ms::read_bucket(store, 0, 0, cell, true));
  if (read) {
    BREL_FUZZ_CHECK(cell->bucket.loaded);
    BREL_FUZZ_CHECK(cell->bucket.index.size() == cell->bucket.entries.size());
  } else {
    BREL_FUZZ_CHECK(cell->bucket.entries.empty());
    const auto after = contents(file);
    BREL_FUZZ_CHECK(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));
  }
  return 0;
}

namespace {

struct Packs {
  std::shared_ptr<brel_storage::Packstore> store;
  std::vector<std::uint8_t> payload;
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
};

Packs& packs() {
  static Packs p = [] {
    Packs out;
    out.store = brel_storage::Packstore::create(files_dir() / "packs", 1, nullptr);
    if (!brel_fuzz::run(out.store->open())) std::abort();
    out.payload.resize(5000);
    for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<std::uint8_t>(i * 13);
    auto stored = brel_fuzz::run(out.store->store(brel_storage::Bytes::copy_of(out.payload)));
    if (!stored) std::abort();
    out.id = stored->first;
    out.offset = stored->second;
    return out;
  }();
  return p;
}

}  // namespace

// Pack references of 12 bytes each (file id, offset, size, little-endian) as an index entry
// holds them, read from a store with one known payload: a read that succeeds gives the
// size asked for, and within the payload exactly its bytes.
BREL_FUZZ_TARGET(pack_reference) {
  Packs& p = packs();
  for (std::size_t at = 0; at + 12 <= size && at < 12 * 16; at += 12) {
    std::uint32_t id, offset, length;
    std::memcpy(&id, data + at, 4);
    std::memcpy(&offset, data + at + 4, 4);
    std::memcpy(&length, data + at + 8, 4);
    if (id < 4) id = p.id + id;  // mostly the file that exists
    if (length > (1u << 20)) length %= (1u << 20);
    auto read = brel_fuzz::run(p.store->read(id, offset, length));
    if (!read) continue;
    BREL_FUZZ_CHECK(read->size() == length);
    if (id == p.id && offset >= p.offset && offset + std::uint64_t{length} <= p.offset + p.payload.size()) {
      BREL_FUZZ_CHECK(std::memcmp(read->data(), p.payload.data() + (offset - p.offset), length) == 0);
    }
    (void)brel_storage::packstore::parse_id(std::string_view(reinterpret_cast<const char*>(data + at), 12));
  }
  return 0;
}
