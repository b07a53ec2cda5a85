#include "brel-storage/read_stream.h"

#include <fmt/core.h>

#include "brel-base/log.h"

namespace brel_storage::read {

namespace {

asio::awaitable<void> feed(ReadRequest request, FetchedFragment root, uint64_t begin, uint64_t end,
                           defragment::StreamSender output, const char* operation) {
  Result<void> outcome;
  if (!root.header.is_list()) {
    // A leaf's content is one buffer.
    if (end > root.payload.size()) {
      outcome = std::unexpected(internal_error(
          fmt::format("content range {}..{} reaches past the {} byte root", begin, end, root.payload.size())));
    } else if (end > begin) {
      auto sending = output.send(
          defragment::StreamItem(root.payload.slice(static_cast<size_t>(begin), static_cast<size_t>(end - begin))));
      (void)co_await std::move(sending);
    }
  } else {
    outcome = co_await defragment::read_pipeline(std::move(request), std::move(root), begin, end, output);
  }
  if (!outcome) {
    BREL_LOG_WARN(kLogTarget, "error while defragmenting during {}: {}", operation, outcome.error().to_string());
    auto sending = output.send(defragment::StreamItem(std::unexpected(std::move(outcome.error()))));
    (void)co_await std::move(sending);
  }
  output.reset();
}

}  // namespace

asio::awaitable<void> read_stream(ReadRequest request, FetchedFragment root, uint64_t begin, uint64_t end,
                                  defragment::StreamSender output) {
  return feed(std::move(request), std::move(root), begin, end, std::move(output), "read_stream");
}

asio::awaitable<void> read_resolved_stream(ReadRequest request, FetchedFragment root, uint64_t begin, uint64_t end,
                                           defragment::StreamSender output) {
  return feed(std::move(request), std::move(root), begin, end, std::move(output), "read_resolved_stream");
}

}  // namespace brel_storage::read
