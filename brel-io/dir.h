// A directory listing consumed entry by entry. Entries move from the I/O pool in batches
// of up to 256; "." and ".." never appear; the order is the system's.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-io/error.h"
#include "brel-io/psync_job.h"

namespace brel_io {

class ReadDir {
 public:
  explicit ReadDir(DirBatch first) : search_(std::move(first.search)), batch_(std::move(first.entries)) {}

  // The next entry, an error met while listing (the listing goes on), or none at the end.
  // Needs exclusive use of the listing.
  asio::awaitable<std::optional<DirItem>> next_entry();

 private:
  std::optional<DirSearch> search_;  // none: ended (or a batch is being fetched)
  std::vector<DirItem> batch_;
  size_t next_ = 0;
};

}  // namespace brel_io
