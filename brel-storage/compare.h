// Comparing a working-tree file with stored content without storing the file: the quick
// decision from sizes and cached hashes, the whole-file hash of small files, the walk of
// the stored fragment list that hashes the file's blocks on several threads at once and
// stops at the first difference, and, as the last resort, the address the file would get if it were stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-io/error.h"
#include "brel-storage/content.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/remote.h"
#include "brel-storage/retry_sleep.h"

namespace brel_storage::content {

// A hash that is set at most once: the first value stored stays, later stores are ignored.
// Any number of threads may read and store at the same time.
class OnceHash {
 public:
  OnceHash() = default;
  OnceHash(const OnceHash&) = delete;
  OnceHash& operator=(const OnceHash&) = delete;

  bool is_set() const { return state_.load(std::memory_order_acquire) == kSet; }
  std::optional<fragment::Hash> get() const {
    if (!is_set()) return std::nullopt;
    return value_;
  }
  // Stores the value unless one is stored already; returns the value that stays.
  fragment::Hash set(const fragment::Hash& value);

 private:
  static constexpr uint8_t kEmpty = 0, kWriting = 1, kSet = 2;
  std::atomic<uint8_t> state_{kEmpty};
  fragment::Hash value_{};
};

// What a caller keeps for one working file across its comparisons, so that a file compared
// with several stored contents is hashed at most once per kind of hash.
struct FileHashCache {
  OnceHash content_hash;  // BLAKE3 of the whole file content
  OnceHash address_hash;  // hash part of the address storing the file would produce
};
using FileHashCacheRef = std::shared_ptr<FileHashCache>;

enum class CompareOutcome : uint8_t {
  Equal = 0,
  Differs = 1,           // sizes or hashes differ
  DiffersByAddress = 2,  // the address computed by chunking the file differs
  Unreadable = 3,        // the file cannot be queried, opened or read
  Undecided = 4,         // the file's content must be read to decide
};

// The largest file the quick decision may settle from its content hash: content up to
// this size is always stored as one fragment whose hash is the BLAKE3 of the content.
inline constexpr uint64_t kQuickHashLimit = 32768;

// The decision from sizes and the cached content hash alone: Equal, Differs or Undecided.
// No input or output.
CompareOutcome compare_result(const FileHashCache& cache, const fragment::Address& stored,
                              uint64_t stored_size, uint64_t file_size);

// BLAKE3 of the whole file (read by path, once; the cache keeps it) against the expected
// hash: Equal, Differs, or Unreadable when the file cannot be read. Never fails.
// `observer`, when set, is told about the read (offset 0, file size).
asio::awaitable<CompareOutcome> hash_file_and_compare(
    std::filesystem::path path, FileHashCacheRef cache, uint64_t file_size,
    fragment::Hash expected, std::function<void(uint64_t, uint64_t)> observer = nullptr);

}  // namespace brel_storage::content

namespace brel_storage::write {

using content::CompareOutcome;
using content::FileHashCache;
using content::FileHashCacheRef;

// The answer handed to callers.
enum class FileComparison : uint8_t {
  Equal = 0,
  Differs = 1,
  Unreadable = 2,
};

// Equal → Equal; Differs and DiffersByAddress → Differs; Unreadable → Unreadable.
// (Undecided is not a final outcome; it maps to Differs.)
FileComparison to_file_comparison(CompareOutcome outcome);

// One comparison of a working file with the content stored under an address.
struct CompareRequest {
  std::filesystem::path root;  // the working tree's root directory
  std::string path;            // the file's '/'-separated path relative to the root
  ImmutableStoreRef store;     // the repository's immutable store
  fragment::Partition partition{};
  RemoteSessionSlotRef remote;  // the repository's store handle; null: local reads only
  FileHashCacheRef cache;       // null: a fresh cache for this comparison only
  fragment::Address address;    // the stored content's address
  uint64_t size = 0;            // the stored content's size
  RetrySleep retry_sleep;       // back-off of fragment reads; null: the runtime's timer
  // Told about every read of the file's bytes the comparison makes (offset, length); the
  // walk of a fragment list reads blocks on several threads, which may call it at once.
  std::function<void(uint64_t, uint64_t)> read_observer;
};

// The file's full path: the root joined with the relative path. A relative path that is
// absolute or holds an empty, "." or ".." component, or a NUL byte, is refused: it would
// name a file outside the working tree.
Result<std::filesystem::path> join_node_path(const std::filesystem::path& root,
                                             std::string_view relative,
                                             std::source_location loc = std::source_location::current());

// Compares the file with the stored content, storing nothing: Equal, Differs or Unreadable.
// The decision reads as little as it can: sizes and cached hashes, one whole-file hash for
// content stored as one fragment, a walk of the stored fragment list (each file byte read
// at most once), and only when the list cannot be walked the address of the file as
// storing would compute it. Errors carry the frames "comparing file against stored
// content" and "Failed to compare the file to stored content".
asio::awaitable<brel_error_set::Result<FileComparison, StorageError>> compare_file_with_stored(
    CompareRequest request);

// The last resort: the address the file would be stored under (with the stored address's
// context), computed without storing anything, against the stored address: Equal,
// DiffersByAddress or Unreadable (the file cannot be opened), or an error of the file pass.
asio::awaitable<Result<CompareOutcome>> compare_file_address(
    std::filesystem::path path, FileHashCacheRef cache, ImmutableStoreRef store,
    fragment::Partition partition, fragment::Address stored, uint64_t file_size,
    std::function<void(uint64_t, uint64_t)> observer = nullptr);

// ---------------------------------------------------------------------------------------
// The walk of a stored fragment list.

// The largest block one read of the walk asks for. The walk cuts the file into blocks of
// whole stored fragments of at most this size, and checks blocks on several threads.
inline constexpr uint64_t kCompareBlockSize = 524288;

// One entry of the walk's work list: the sub-fragment's hash, the content offset at which
// it begins, and whether it names a fragment list (to be replaced by its entries).
struct WorkEntry {
  fragment::Hash hash{};
  uint64_t offset = 0;
  bool list = false;
};

// The entries of a list payload (a remainder shorter than one entry is ignored), read
// without any alignment requirement. An entry names a nested list when it spans more than
// one leaf can hold, and then so do all entries of the same list: lists are built level by
// level, so the last sub-list of a level, which may span less than one leaf, is still a
// list.
std::vector<WorkEntry> work_entries(std::span<const uint8_t> payload, uint64_t content_end);

}  // namespace brel_storage::write
