#include "brel-revision/state_anchor.h"

#include <cstring>
#include <utility>

#include "brel-io/fs.h"
#include "brel-io/pool.h"

namespace brel_revision::anchor {

asio::awaitable<brel_io::IoResult<Anchor>> read_anchor_file(std::filesystem::path path) {
  auto job = [path = std::move(path)] { return brel_io::read_file(*brel_io::native_file_system(), path); };
  auto task = brel_io::spawn_syscall(std::move(job));
  auto read = co_await std::move(task);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->size() < kAnchorBytes)
    co_return brel_io::fail(
        brel_io::error_with_text(brel_io::ErrorKind::UnexpectedEof, "anchor file ended before the anchor length"));
  Anchor anchor;
  std::memcpy(anchor.data(), read->data(), kAnchorBytes);
  co_return anchor;
}

}  // namespace brel_revision::anchor
