#include "brel-revision/state.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "brel-base/runtime_fatal.h"

namespace brel_revision::state {

namespace alloc = brel_base::allocator;

BlockBuffer::BlockBuffer(BlockBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      alignment_(other.alignment_),
      allocator_(std::exchange(other.allocator_, std::nullopt)) {}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    alignment_ = other.alignment_;
    allocator_ = std::exchange(other.allocator_, std::nullopt);
  }
  return *this;
}

BlockBuffer BlockBuffer::zeroed(std::size_t size, std::size_t alignment) {
  BlockBuffer b;
  b.allocator_ = alloc::secondary_allocator();
  void* data = nullptr;
  if (b.allocator_) {
    data = b.allocator_->alloc_zeroed(alignment, size);
    if (data == nullptr)
      brel_base::runtime::fatal_stop("unable to allocate a state block of " + std::to_string(size) + " bytes");
  } else {
    data = alloc::allocate_zeroed(size, alignment);
  }
  b.data_ = static_cast<std::uint8_t*>(data);
  b.size_ = size;
  b.alignment_ = alignment;
  return b;
}

void BlockBuffer::reset() {
  if (data_ == nullptr) return;
  if (allocator_) {
    allocator_->dealloc(data_, alignment_, size_);
  } else {
    alloc::release(data_, size_, alignment_);
  }
  data_ = nullptr;
  size_ = 0;
  allocator_.reset();
}

FileMetadataBlock::FileMetadataBlock(BlockBuffer buffer_) : buffer(std::move(buffer_)) {}

std::shared_ptr<FileMetadataBlock> FileMetadataBlock::create() {
  return std::make_shared<FileMetadataBlock>(BlockBuffer::zeroed(kBlockTableBytes, kBlockTableAlignment));
}

std::shared_ptr<FileMetadataBlock> FileMetadataBlock::from_stored(std::span<const std::uint8_t> stored) {
  BlockBuffer buffer = BlockBuffer::zeroed(kBlockTableBytes, kBlockTableAlignment);
  if (stored.size() == kBlockTableBytes) {
    std::memcpy(buffer.data(), stored.data(), kBlockTableBytes);
  } else if (stored.size() == kLegacyBlockTableBytes) {
    std::memcpy(buffer.data(), stored.data(), 8);
    std::memcpy(buffer.data() + kBlockTableHeaderBytes, stored.data() + kBlockTableHeaderBytes,
                kLegacyBlockTableBytes - kBlockTableHeaderBytes);
  } else {
    return nullptr;
  }
  std::memset(buffer.data(), 0, 4);
  return std::make_shared<FileMetadataBlock>(std::move(buffer));
}

FileMetadataEntry FileMetadataBlock::read_entry(std::uint32_t slot) const {
  FileMetadataEntry entry;
  std::shared_lock guard(lock);
  std::memcpy(entry.data(), buffer.data() + kBlockTableHeaderBytes + kBlockTableEntryBytes * (slot & 0x1FF),
              entry.size());
  return entry;
}

std::shared_ptr<FileMetadataBlock> new_block_table() { return FileMetadataBlock::create(); }

}  // namespace brel_revision::state
