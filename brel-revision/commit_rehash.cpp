#include "brel-revision/commit_rehash.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/state_children.h"
#include "brel-storage/hash.h"

namespace brel_revision::commit {

namespace {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using F = node::NodeFlags;
using es::CommitError;
using es::Traced;

constexpr const char* kBlockFailed = "Failed deserializing state block";

Traced<CommitError> leftover(std::string_view message, std::source_location loc = std::source_location::current()) {
  return Traced<CommitError>::from_source(es::string_error(message), message, loc);
}

void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t record_name_hash(const ChildHashRecord& record) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | record[static_cast<std::size_t>(i)];
  return value;
}

std::uint64_t record_size(const ChildHashRecord& record) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | record[64 + static_cast<std::size_t>(i)];
  return value;
}

asio::awaitable<std::string> path_for_log(state::StateRef state, immutable::RepositoryRef repository,
                                          std::uint32_t id) {
  auto lookup = state::State::node_path_string(std::move(state), std::move(repository), id);
  auto path = co_await std::move(lookup);
  co_return path ? std::move(*path) : std::string();
}

asio::awaitable<CommitResult<ChildHashRecord>> rehash_child(immutable::RepositoryRef repository,
                                                            state::StateRef state, std::uint32_t id,
                                                            std::shared_ptr<RehashBound> bound);

// A child directory's task: gives its permit back and leaves the bound's count when it ends.
asio::awaitable<CommitResult<ChildHashRecord>> rehash_child_task(brel_base::sync::SemaphorePermit permit,
                                                                 immutable::RepositoryRef repository,
                                                                 state::StateRef state, std::uint32_t id,
                                                                 std::shared_ptr<RehashBound> bound) {
  struct Leave {
    RehashBound* bound;
    ~Leave() { bound->task_ended(); }
  } leave{bound.get()};
  auto held = std::move(permit);
  auto task = rehash_child(std::move(repository), std::move(state), id, bound);
  co_return co_await std::move(task);
}

}  // namespace

ChildHashRecord child_hash_record(const node::Node& entry) {
  ChildHashRecord record{};
  put_le(record.data(), entry.name_hash, 8);
  put_le(record.data() + 8, entry.mode, 4);
  const auto address = entry.address.to_bytes();
  std::memcpy(record.data() + 12, address.data(), address.size());
  put_le(record.data() + 60, 0, 4);
  put_le(record.data() + 64, entry.size, 8);
  return record;
}

std::array<std::uint8_t, 32> directory_hash(std::span<ChildHashRecord> records) {
  std::sort(records.begin(), records.end(), [](const ChildHashRecord& a, const ChildHashRecord& b) {
    return record_name_hash(a) < record_name_hash(b);
  });
  std::vector<std::uint8_t> bytes;
  bytes.reserve(records.size() * kChildHashRecordBytes);
  for (const auto& record : records) bytes.insert(bytes.end(), record.begin(), record.end());
  return brel_storage::hash::blake3(std::span<const std::uint8_t>(bytes));
}

namespace {

asio::awaitable<CommitResult<ChildHashRecord>> rehash_child(immutable::RepositoryRef repository,
                                                            state::StateRef state, std::uint32_t id,
                                                            std::shared_ptr<RehashBound> bound) {
  auto rehash = rehash_node(repository, state, id, bound);
  BREL_CO_CHECK(co_await std::move(rehash));
  auto fetch = state::State::block(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(auto block, co_await std::move(fetch), kBlockFailed);
  co_return child_hash_record(block->read_entry(id % node::kSlotsPerBlock));
}

}  // namespace

asio::awaitable<CommitResult<void>> rehash_node(immutable::RepositoryRef repository, state::StateRef state,
                                                std::uint32_t id, std::shared_ptr<RehashBound> bound) {
  if (!bound) bound = std::make_shared<RehashBound>();
  auto fetch = state::State::block(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(auto block, co_await std::move(fetch), kBlockFailed);
  const node::Node self = block->read_entry(id % node::kSlotsPerBlock);
  if (id != 0 && (self.flags & F::Staged) == 0) co_return CommitResult<void>{};

  auto starting = state::StateNodeChildrenIterator::from_entry(state, repository, self, id);
  BREL_CO_TRY_CTX(auto children, co_await std::move(starting), kBlockFailed);

  std::vector<ChildHashRecord> records;
  std::uint64_t total = 0;
  std::optional<Traced<CommitError>> error;
  std::optional<rt::JoinError> join_error;
  rt::TaskSet<CommitResult<ChildHashRecord>> tasks;

  auto take = [&](CommitResult<ChildHashRecord> result) {
    if (result) {
      total += record_size(*result);
      records.push_back(*result);
    } else if (!error) {
      error.emplace(std::move(result).error());
    }
  };

  for (;;) {
    auto stepping = children.next();
    auto step = co_await std::move(stepping);
    if (!step) {
      error.emplace(es::convert<CommitError>(std::move(step).error(),
                                             es::Location::at(std::source_location::current(), kBlockFailed)));
      break;
    }
    if (!*step) break;
    const std::uint32_t child = (*step)->id;
    const node::Node& entry = (*step)->entry;
    const F flags{entry.flags};
    if (flags.contains(F::StagedDelete)) {
      auto lookup = path_for_log(state, repository, child);
      const std::string path = co_await std::move(lookup);
      BREL_LOG_WARN(log_targets::kCommit, "Encountered deleted node {} when rehashing directory node {}: {}", child, id, path);
      error.emplace(leftover("Deleted node remains after nodes were committed"));
      break;
    }
    if (flags.contains(F::Dirty)) {
      if (brel_base::log::enabled(brel_base::log::LogLevel::Debug)) {
        auto lookup = path_for_log(state, repository, child);
        const std::string path = co_await std::move(lookup);
        BREL_LOG_DEBUG(log_targets::kCommit, "Node {} {} dirty flags not cleared 0x{:x} address {}", child, path, entry.flags,
                       brel_storage::fragment::to_string(entry.address));
      }
      error.emplace(leftover("Dirty node remain after nodes were committed"));
      break;
    }
    const bool is_file = flags.contains(F::File);
    const bool is_link = flags.contains(F::Link);
    if (!is_file && !is_link) {
      if (auto permit = bound->permits()->try_acquire()) {
        bound->task_started();
        tasks.spawn(rehash_child_task(std::move(*permit), repository, state, child, bound));
      } else {
        auto inline_child = rehash_child(repository, state, child, bound);
        auto result = co_await std::move(inline_child);
        if (!result) {
          error.emplace(std::move(result).error());
          break;
        }
        take(std::move(result));
      }
      continue;
    }
    if (flags.contains(F::Staged)) {
      if (brel_base::log::enabled(brel_base::log::LogLevel::Debug)) {
        auto lookup = path_for_log(state, repository, child);
        const std::string path = co_await std::move(lookup);
        BREL_LOG_DEBUG(log_targets::kCommit, "Node {} {} staged flags not cleared 0x{:x} address {}", child, path, entry.flags,
                       brel_storage::fragment::to_string(entry.address));
      }
      error.emplace(leftover("Staged node remain after nodes were committed"));
      break;
    }
    if (is_link) {
      BREL_LOG_DEBUG(log_targets::kCommit, "Rehashing encountered link node {}, address {}", child,
                     brel_storage::fragment::to_string(entry.address));
    } else if (entry.address.hash_is_zero() && entry.size != 0) {
      error.emplace(leftover("Node with zero hash remain after nodes were committed"));
      break;
    }
    records.push_back(child_hash_record(entry));
    total += entry.size;
  }

  while (auto joined = co_await tasks.join_next()) {
    if (!*joined) {
      join_error = std::move(joined->error());
      continue;
    }
    take(std::move(**joined));
  }
  if (error) co_return std::unexpected(std::move(*error));
  if (join_error) {
    co_return std::unexpected(
        Traced<CommitError>::from_source(es::string_error(join_error->to_string()), "Recursion task failed"));
  }

  const auto digest = directory_hash(records);
  const std::uint64_t index = id / node::kSlotsPerBlock;
  bool was_marked = false;
  {
    auto guard = block->write_lock();
    node::Node entry = block->entry(id % node::kSlotsPerBlock);
    entry.address.hash = digest;
    entry.size = total;
    entry.flags = static_cast<std::uint16_t>(entry.flags & 0x800F);
    block->set_entry(guard, id % node::kSlotsPerBlock, entry);
    was_marked = block->modified;
    block->modified = true;
  }
  state->note_block_changed(block, index, was_marked);
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
