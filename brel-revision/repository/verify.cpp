#include "brel-revision/repository/verify.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-revision/node.h"
#include "brel-storage/hash.h"

namespace brel_revision::repository::verify {

namespace {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using es::StateError;
using es::Traced;
using F = node::NodeFlags;

constexpr const char* kLoadFailed = "Failed to deserialize repository state";
constexpr const char* kHierarchy = "Invalid node hierarchy in revision state";
constexpr const char* kNameFailed = "Failed to get node name";

bool is_chain_end(std::uint32_t id) { return id == 0 || id == node::kNoNode; }

Traced<StateError> failed(std::string message, std::source_location loc = std::source_location::current()) {
  return Traced<StateError>::from_source(es::string_error(message), message, loc);
}

template <class T, class E>
Traced<StateError> with_context(std::expected<T, Traced<E>>&& result, const char* message,
                                std::source_location loc = std::source_location::current()) {
  return es::convert<StateError>(std::move(result).error(), es::Location::at(loc, message));
}

// The node's name and the hash it must have; none with the error.
asio::awaitable<VerifyResult<std::string>> node_name(state::StateRef state, immutable::RepositoryRef repository,
                                                     std::uint32_t id) {
  auto fetch = state::State::block_ref(state, repository, id / node::kSlotsPerBlock);
  auto block = co_await std::move(fetch);
  if (!block) co_return std::unexpected(with_context(std::move(block), kLoadFailed));
  auto name = (*block)->node_name_string(id % node::kSlotsPerBlock);
  if (!name) co_return std::unexpected(with_context(std::move(name), kNameFailed));
  co_return std::move(*name);
}

asio::awaitable<VerifyResult<void>> chain_task(immutable::RepositoryRef repository, state::StateRef state, bool staged,
                                               std::uint32_t first, std::uint32_t parent,
                                               std::shared_ptr<brel_base::sync::Semaphore> permits,
                                               brel_base::sync::SemaphorePermit permit) {
  auto held = std::move(permit);
  auto walk = verify_chain(std::move(repository), std::move(state), staged, first, parent, std::move(permits));
  co_return co_await std::move(walk);
}

struct StagedChild {
  std::uint64_t hash = 0;
  std::uint32_t id = 0;
  bool staged = false;
  bool directory = false;
};

}  // namespace

asio::awaitable<VerifyResult<void>> verify_chain(immutable::RepositoryRef repository, state::StateRef state,
                                                 bool staged, std::uint32_t first, std::uint32_t parent,
                                                 std::shared_ptr<brel_base::sync::Semaphore> permits) {
  if (!permits) permits = brel_base::sync::Semaphore::create(kVerifyTaskPermits);
  std::optional<Traced<StateError>> error;
  rt::TaskSet<VerifyResult<void>> tasks;
  auto detector = node::CycleDetector::starting_at(parent);
  std::uint32_t id = first;

  while (!is_chain_end(id) && !error) {
    const std::uint32_t block_index = id / node::kSlotsPerBlock;
    const std::uint32_t slot = id % node::kSlotsPerBlock;
    auto fetch = state::State::block(state, repository, block_index);
    auto block = co_await std::move(fetch);
    if (!block) {
      error.emplace(with_context(std::move(block), kLoadFailed));
      break;
    }
    const node::Node entry = (*block)->read_entry(slot);
    if (auto link = node::check_child_link(entry, id, parent, detector); !link) {
      error.emplace(with_context(std::move(link), kHierarchy));
      break;
    }
    const F flags{entry.flags};
    if (!staged) {
      const char* what = nullptr;
      if (flags.contains(F::StagedDelete)) {
        what = "has deleted flag";
      } else if (flags.contains(F::Discarded)) {
        what = "is discarded";
      } else if (flags.contains(F::Staged)) {
        what = "has staged flag";
      }
      if (what != nullptr) {
        auto lookup = state::State::node_path_string(state, repository, id);
        auto path = co_await std::move(lookup);
        if (path) {
          error.emplace(failed(fmt::format("Repository verification failed: Block {} node {} {}: {} 0x{:X})",
                                           block_index, slot, what, *path, entry.flags)));
          break;
        }
        // Without a path: a discarded node ends this chain, the others pass.
        if (flags.contains(F::Discarded) && !flags.contains(F::StagedDelete)) break;
      }
    }
    if (id != 0) {
      auto naming = node_name(state, repository, id);
      auto name = co_await std::move(naming);
      if (!name) {
        error.emplace(std::move(name).error());
        break;
      }
      const std::uint64_t computed = brel_storage::name_hash(*name);
      if (computed != entry.name_hash) {
        error.emplace(failed(fmt::format(
            "Repository verification failed: Block {} node {} has invalid name hash for name: {} hash is {:x} found {:x}",
            block_index, slot, *name, computed, entry.name_hash)));
        break;
      }
    }
    const bool directory = (entry.flags & (F::File | F::Link)) == 0;
    if (directory && !is_chain_end(entry.child)) {
      if (auto permit = permits->try_acquire()) {
        tasks.spawn(chain_task(repository, state, staged, entry.child, id, permits, std::move(*permit)));
      } else {
        auto below = verify_chain(repository, state, staged, entry.child, id, permits);
        auto checked = co_await std::move(below);
        if (!checked) {
          error.emplace(std::move(checked).error());
          break;
        }
      }
    }
    id = entry.sibling;
  }

  while (auto joined = co_await tasks.join_next()) {
    if (!*joined) {
      if (!error) error.emplace(failed(fmt::format("Repository verification failed: Task failure: {}",
                                                   joined->error().to_string())));
    } else if (!**joined && !error) {
      error.emplace(std::move(**joined).error());
    }
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return VerifyResult<void>{};
}

asio::awaitable<VerifyResult<void>> verify_staged_directory(immutable::RepositoryRef repository,
                                                            state::StateRef state, std::uint32_t directory) {
  auto fetch = state::State::block(state, repository, directory / node::kSlotsPerBlock);
  auto block = co_await std::move(fetch);
  if (!block) co_return std::unexpected(with_context(std::move(block), kLoadFailed));
  const node::Node self = (*block)->read_entry(directory % node::kSlotsPerBlock);

  std::vector<StagedChild> children;
  auto detector = node::CycleDetector::starting_at(directory);
  for (std::uint32_t id = self.child; !is_chain_end(id);) {
    auto child_fetch = state::State::block(state, repository, id / node::kSlotsPerBlock);
    auto child_block = co_await std::move(child_fetch);
    if (!child_block) co_return std::unexpected(with_context(std::move(child_block), kLoadFailed));
    const node::Node entry = (*child_block)->read_entry(id % node::kSlotsPerBlock);
    if (auto link = node::check_child_link(entry, id, directory, detector); !link) {
      co_return std::unexpected(with_context(std::move(link), kHierarchy));
    }
    const F flags{entry.flags};
    const std::uint32_t next = entry.sibling;
    if (flags.contains(F::StagedDelete) || flags.contains(F::Discarded)) {
      id = next;
      continue;
    }
    const bool staged = flags.contains(F::Staged);
    if (staged) {
      auto naming = node_name(state, repository, id);
      auto name = co_await std::move(naming);
      if (!name) co_return std::unexpected(std::move(name).error());
      const std::uint64_t computed = brel_storage::name_hash(*name);
      if (computed != entry.name_hash) {
        co_return std::unexpected(failed(fmt::format(
            "Repository verification failed: Node {} has invalid name hash for name: {} hash is {:x} found {:x}", id,
            *name, computed, entry.name_hash)));
      }
    }
    children.push_back(StagedChild{entry.name_hash, id, staged, (entry.flags & (F::File | F::Link)) == 0});
    id = next;
  }

  std::stable_sort(children.begin(), children.end(),
                   [](const StagedChild& a, const StagedChild& b) { return a.hash < b.hash; });
  for (std::size_t i = 1; i < children.size(); ++i) {
    const StagedChild& earlier = children[i - 1];
    const StagedChild& later = children[i];
    if (earlier.hash != later.hash || !(earlier.staged || later.staged)) continue;
    auto lookup = state::State::node_path_string(state, repository, later.id);
    auto path = co_await std::move(lookup);
    co_return std::unexpected(failed(fmt::format("Repository verification failed: Node {} shares a name with node {}: {}",
                                                 later.id, earlier.id, path ? *path : std::string())));
  }
  for (const StagedChild& child : children) {
    if (!child.staged || !child.directory) continue;
    auto below = verify_staged_directory(repository, state, child.id);
    auto checked = co_await std::move(below);
    if (!checked) co_return checked;
  }
  co_return VerifyResult<void>{};
}

}  // namespace brel_revision::repository::verify
