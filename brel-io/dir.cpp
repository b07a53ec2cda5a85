#include "brel-io/dir.h"

#include "brel-io/psync.h"

namespace brel_io {

asio::awaitable<std::optional<DirItem>> ReadDir::next_entry() {
  for (;;) {
    if (next_ < batch_.size()) co_return std::move(batch_[next_++]);
    if (!search_) co_return std::nullopt;
    DirSearch search = std::move(*search_);
    search_.reset();
    auto pending = psync::read_dir_batch(std::move(search));
    DirBatch b = co_await std::move(pending);
    batch_ = std::move(b.entries);
    next_ = 0;
    if (batch_.empty()) {
      // The end: b.search is none or is closed as it goes out of scope here.
      co_return std::nullopt;
    }
    search_ = std::move(b.search);
  }
}

}  // namespace brel_io
