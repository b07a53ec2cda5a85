#pragma once

// The file-mtime records that realization queues while it writes working-tree files: one
// record per written file, taken by the sync and merge code afterwards and stored in one
// batch in the mutable store.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brel_revision::fs::realize {

using FileMtimeKey = std::array<std::uint8_t, 32>;

// The mutable-store key of a path's file-mtime record: BLAKE3 over "yoz", "file-mtime",
// the repository's 16-byte context and the path's text.
FileMtimeKey file_mtime_key(const std::array<std::uint8_t, 16>& context, std::string_view path);

struct FileMtimeRecord {
  FileMtimeKey key{};
  std::uint64_t mtime = 0;  // milliseconds since 1970
  friend bool operator==(const FileMtimeRecord&, const FileMtimeRecord&) = default;
};

// An unbounded queue of records, lock-free for any number of pushing and taking threads.
// Records of one pushing thread keep their order: when a path is recorded twice, the
// later record is the one to keep.
class FileMtimeQueue {
 public:
  FileMtimeQueue() = default;
  FileMtimeQueue(FileMtimeQueue&& other) noexcept : head_(other.head_.exchange(nullptr)) {}
  FileMtimeQueue& operator=(FileMtimeQueue&&) = delete;
  FileMtimeQueue(const FileMtimeQueue&) = delete;
  ~FileMtimeQueue();

  // Never blocks, never fails.
  void push(FileMtimeRecord record);
  // A new queue holding every record pushed before the take; this one is left empty. A
  // record pushed while the take runs lands in one of the two.
  FileMtimeQueue drain_into_set();
  bool empty() const { return head_.load(std::memory_order_acquire) == nullptr; }
  // The records in the order pushed, consuming the queue (for a queue no one else holds).
  std::vector<FileMtimeRecord> into_records() &&;

  // A new queue holding every record that can be taken from `other`, in order.
  static FileMtimeQueue collect_from(FileMtimeQueue& other) { return other.drain_into_set(); }
  // Moves every record of `donor` into `destination` in the order they were pushed; the
  // donor is used up.
  static void absorb(FileMtimeQueue& destination, FileMtimeQueue donor);

 private:
  struct Node {
    FileMtimeRecord record;
    Node* next;
  };
  std::atomic<Node*> head_{nullptr};
};

// Pushes the record of `path` with `mtime`.
void queue_file_mtime(FileMtimeQueue& queue, const std::array<std::uint8_t, 16>& context, std::string_view path,
                      std::uint64_t mtime);

}  // namespace brel_revision::fs::realize
