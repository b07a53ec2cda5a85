#include "brel-revision/fs/realize.h"

#include <algorithm>

#include "brel-storage/hash.h"

namespace brel_revision::fs::realize {

FileMtimeKey file_mtime_key(const std::array<std::uint8_t, 16>& context, std::string_view path) {
  const auto digest = brel_storage::hash::blake3_concat4(
      "yoz", "file-mtime", std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), path);
  FileMtimeKey key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

FileMtimeQueue::~FileMtimeQueue() {
  Node* n = head_.exchange(nullptr);
  while (n != nullptr) delete std::exchange(n, n->next);
}

void FileMtimeQueue::push(FileMtimeRecord record) {
  Node* n = new Node{record, head_.load(std::memory_order_relaxed)};
  while (!head_.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

FileMtimeQueue FileMtimeQueue::drain_into_set() {
  // Taking the whole chain at once: no node is ever popped alone, so no node can come
  // back to the head while another taker looks at it.
  FileMtimeQueue out;
  out.head_.store(head_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
  return out;
}

std::vector<FileMtimeRecord> FileMtimeQueue::into_records() && {
  std::vector<FileMtimeRecord> out;
  for (Node* n = head_.exchange(nullptr); n != nullptr;) {
    out.push_back(n->record);
    delete std::exchange(n, n->next);
  }
  // The chain holds the newest first.
  std::reverse(out.begin(), out.end());
  return out;
}

void FileMtimeQueue::absorb(FileMtimeQueue& destination, FileMtimeQueue donor) {
  for (FileMtimeRecord& record : std::move(donor).into_records()) destination.push(std::move(record));
}

void queue_file_mtime(FileMtimeQueue& queue, const std::array<std::uint8_t, 16>& context, std::string_view path,
                      std::uint64_t mtime) {
  queue.push(FileMtimeRecord{file_mtime_key(context, path), mtime});
}

}  // namespace brel_revision::fs::realize
