#include "brel-revision/state_collect.h"

#include <utility>

#include "brel-base/task_set.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/store_types.h"

namespace brel_revision::state {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using brel_base::sync::SemaphorePermit;

namespace {

using Collected = StateResult<std::optional<std::vector<Address>>>;

// Looks the address up while holding the permit; the permit goes back before the members
// of a list are collected.
asio::awaitable<Collected> collect_one(std::optional<SemaphorePermit> permit, Address address, Repository repository,
                                       bool skip_remote_durable) {
  const auto& store = repository->store();
  auto query = store->metadata(repository->partition(), address);
  auto answer = co_await std::move(query);
  if (!answer) co_return std::optional<std::vector<Address>>(std::vector<Address>{address});

  std::vector<Address> out;
  if (answer->fragment.is_list()) {
    std::optional<brel_storage::Bytes> payload = answer->payload;
    if (!payload) {
      auto get = store->get(repository->partition(), address);
      auto stored = co_await std::move(get);
      if (stored) payload = std::move(stored->payload);
    }
    if (payload) {
      std::vector<Address> members;
      const std::size_t count = brel_storage::fragment_list::entry_count(payload->size());
      members.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        Address member;
        member.hash = brel_storage::fragment_list::read_entry(payload->span(), i).hash;
        member.context = address.context;
        members.push_back(member);
      }
      permit.reset();
      auto nested = collect_fragment_addresses(std::move(members), repository, skip_remote_durable);
      BREL_CO_TRY(out, co_await std::move(nested));
    }
  }
  const bool durable = answer->match == brel_storage::MatchFull &&
                       (answer->fragment.flags & brel_storage::fragment::FRAGMENT_DURABLE) != 0;
  if (!(skip_remote_durable && durable)) out.push_back(address);
  if (out.empty()) co_return std::nullopt;
  co_return std::optional<std::vector<Address>>(std::move(out));
}

}  // namespace

asio::awaitable<Collected> fragment_addresses_of(Address address, Repository repository, bool skip_remote_durable) {
  auto permit = co_await task_permits()->acquire();
  std::optional<SemaphorePermit> held;
  if (permit) held = std::move(*permit);
  auto task = collect_one(std::move(held), address, std::move(repository), skip_remote_durable);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<std::vector<Address>>> collect_fragment_addresses(std::vector<Address> addresses,
                                                                            Repository repository,
                                                                            bool skip_remote_durable) {
  std::vector<Address> out;
  out.reserve(addresses.size());
  std::optional<es::Traced<StateError>> failure;
  auto take = [&](rt::JoinResult<Collected>&& done) {
    if (!done) {
      failure = es::Traced<StateError>::from_source(es::string_error(done.error().to_string()), "Task failure");
    } else if (!*done) {
      if (!failure) failure = std::move(done->error());
    } else if (**done) {
      out.insert(out.end(), (**done)->begin(), (**done)->end());
    }
  };
  rt::TaskSet<Collected> tasks;
  for (const Address& address : addresses) {
    if (address.hash_is_zero()) continue;
    // The permit is taken before the task exists: no more tasks than permits are under way.
    auto permit = co_await task_permits()->acquire();
    std::optional<SemaphorePermit> held;
    if (permit) held = std::move(*permit);
    tasks.spawn(collect_one(std::move(held), address, repository, skip_remote_durable));
    while (auto done = co_await tasks.try_join_next()) take(std::move(*done));
    if (failure) co_return std::unexpected(std::move(*failure));
  }
  while (auto done = co_await tasks.join_next()) {
    take(std::move(*done));
    if (failure) co_return std::unexpected(std::move(*failure));
  }
  co_return out;
}

}  // namespace brel_revision::state
