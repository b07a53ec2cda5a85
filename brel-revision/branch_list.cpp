#include "brel-revision/branch_list.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "brel-base/log.h"
#include "brel-base/task_set.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_metadata.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {

constexpr char kListTarget[] = "brel_revision::branch";

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The fields every entry reads from the block; a missing name or creator fails.
Result<ListEntry> entry_from_block(const Metadata& block, const Id& id) {
  ListEntry entry;
  entry.id = id;
  entry.name = BREL_TRY(read_name(block));
  if (auto category = read_category(block)) entry.category = std::move(*category);
  entry.stack = read_stack(block);
  entry.creator = BREL_TRY(read_creator(block));
  entry.created = read_created(block);
  return entry;
}

void send(const ListEventsRef& events, const ListEntry& entry, const Counter& count) {
  events->entry(entry);
  count->fetch_add(1, std::memory_order_relaxed);
}

// One branch's entry; a failure is logged as a warning naming what was left out.
asio::awaitable<bool> id_task(RepositoryRef repository, Id branch, Id current, bool record,
                              std::shared_ptr<ListedSet> listed, Counter count, ListEventsRef events) {
  auto listing = list_entry_for_id(std::move(repository), branch, current, record, std::move(listed),
                                   std::move(count), std::move(events));
  auto done = co_await std::move(listing);
  if (!done)
    BREL_LOG_WARN(kListTarget, "Branch {} left out of the list, its records cannot be read: {}", id_text(branch),
                  done.error().to_string());
  co_return done.has_value();
}

asio::awaitable<bool> archived_task(RepositoryRef repository, Hash metadata_hash, std::shared_ptr<ListedSet> listed,
                                    Counter count, ListEventsRef events) {
  auto listing = list_entry_for_archived(std::move(repository), metadata_hash, std::move(listed), std::move(count),
                                         std::move(events));
  auto done = co_await std::move(listing);
  if (!done) {
    std::string hex;
    for (std::uint8_t b : metadata_hash) hex += fmt::format("{:02x}", b);
    BREL_LOG_WARN(kListTarget, "Archived branch with metadata {} left out of the list, its records cannot be read: {}",
                  hex, done.error().to_string());
  }
  co_return done.has_value();
}

void log_lost_task(const brel_base::runtime::JoinResult<bool>& joined) {
  if (!joined) BREL_LOG_WARN(kListTarget, "A branch was left out of the list, its task did not finish");
}

// Runs one task per listed record, at most kListTasks at a time, collecting finished ones
// as it goes; returns once every task has ended.
template <class Spawn>
asio::awaitable<void> run_pass(brel_storage::MutableListReceiver listing, Spawn spawn) {
  brel_base::runtime::TaskSet<bool> tasks;
  while (auto item = co_await listing.next()) {
    if (brel_storage::is_zero_value(item->second)) continue;
    while (tasks.size() >= kListTasks) {
      if (auto joined = co_await tasks.join_next()) log_lost_task(*joined);
    }
    tasks.spawn(spawn(item->second));
    while (auto joined = co_await tasks.try_join_next()) log_lost_task(*joined);
  }
  while (auto joined = co_await tasks.join_next()) log_lost_task(*joined);
}

}  // namespace

void ListedSet::insert(const Id& id) {
  std::lock_guard lock(mutex_);
  ids_.insert(id);
}

bool ListedSet::contains(const Id& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

asio::awaitable<Result<void>> list_entry_for_id(RepositoryRef repository, Id branch, Id current, bool record,
                                                std::shared_ptr<ListedSet> listed, Counter count,
                                                ListEventsRef events) {
  if (record) listed->insert(branch);
  BREL_CO_TRY(const Hash hash, co_await load_branch_metadata_hash(repository, branch));
  BREL_CO_TRY(const Metadata block, co_await read_branch_metadata_block(repository, hash));
  BREL_CO_TRY(ListEntry entry, entry_from_block(block, branch));
  if (auto head = co_await load_branch_head(repository, branch)) entry.latest = *head;
  entry.is_current = branch == current;
  send(events, entry, count);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> list_entry_for_archived(RepositoryRef repository, Hash metadata_hash,
                                                      std::shared_ptr<ListedSet> listed, Counter count,
                                                      ListEventsRef events) {
  BREL_CO_TRY(const Metadata block, co_await read_branch_metadata_block(repository, metadata_hash));
  auto raw = block.get("id");
  if (!raw) co_return Result<void>{};
  Id id{};
  if (raw->size() >= id.size()) std::memcpy(id.data(), raw->data(), id.size());
  if (listed->contains(id)) co_return Result<void>{};
  BREL_CO_TRY(ListEntry entry, entry_from_block(block, id));
  entry.archived = true;
  send(events, entry, count);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> list_local(RepositoryRef repository, instance::InstanceRepositoryRef instance,
                                         bool archived, ListEventsRef events) {
  events->begin(kLocalLocation);
  BREL_CO_TRY_CTX(const instance::Address anchor, co_await instance::load_current_anchor(instance),
                  "Failed to deserialize current revision anchor");
  const Id current = anchor.context;
  auto listed = std::make_shared<ListedSet>();

  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto names = repository->records->list(repository->id, static_cast<std::uint32_t>(RecordKind::BranchNameToId));
  auto first = run_pass(std::move(names), [&](const Value& value) {
    Id branch{};
    std::memcpy(branch.data(), value.data(), branch.size());
    return id_task(repository, branch, current, archived, listed, count, events);
  });
  co_await std::move(first);
  events->end(kLocalLocation, count->load());

  if (!archived) co_return Result<void>{};
  events->begin(kLocalLocation);
  auto archived_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto blocks = repository->records->list(repository->id, static_cast<std::uint32_t>(RecordKind::BranchMetadata));
  auto second = run_pass(std::move(blocks), [&](const Value& value) {
    return archived_task(repository, value, listed, archived_count, events);
  });
  co_await std::move(second);
  events->end(kLocalLocation, archived_count->load());
  co_return Result<void>{};
}

}  // namespace brel_revision::branch
