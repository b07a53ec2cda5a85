#include "brel-revision/history_branch_point.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-revision/state_object.h"

namespace brel_revision::history {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;

namespace {

constexpr char kTarget[] = "brel_revision::history";

struct Line {
  Hash current{};
  std::vector<Hash> gathered;
  std::set<Hash> seen;  // what `gathered` holds
  std::size_t added = 0;
  bool local = true;
};

void gather(Line& line, const Hash& hash) {
  line.gathered.push_back(hash);
  line.seen.insert(hash);
  ++line.added;
}

// Up to 10 local steps of a line; it leaves the local store for good at the first state
// not held there.
asio::awaitable<StateResult<void>> walk_locally(const find::Access& access, Line& line) {
  for (std::uint32_t steps = 0; steps < kLocalStepsPerPass; ++steps) {
    if (state::is_zero(line.current)) break;
    gather(line, line.current);
    auto asking = find::state_present(access.content, line.current);
    if (!co_await std::move(asking)) {
      line.local = false;
      break;
    }
    auto loading = state::State::load(access.content, line.current);
    BREL_CO_TRY_CTX(state::StateRef loaded, co_await std::move(loading),
                    es::fmt_msg("failed to deserialize state {}", find::hash_text(line.current)));
    line.current = loaded->parent();
  }
  co_return StateResult<void>{};
}

// One server question for a line; none when skipped or when it fails.
asio::awaitable<std::optional<find::RevisionBatch>> fetch_remote_history(find::RevisionClientRef client,
                                                                         find::Id repository, Hash start, bool skip) {
  if (skip) co_return std::nullopt;
  auto asking = client->revision_list(repository, start);
  auto answer = co_await std::move(asking);
  if (!answer) {
    BREL_LOG_DEBUG(kTarget, "Remote history from {} failed: {}", find::hash_text(start), answer.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

// Takes a line's batch: the checked items join in order, the first item that fails the
// check ends the line (what follows it is not known to be its history); otherwise the line
// continues where the batch does. A batch that names a revision the line already holds
// (other than the one it stopped at) goes round in a circle, and more than the limit of
// revisions from the server is more than any history is followed: both fail the search.
asio::awaitable<StateResult<void>> take_batch(const find::Access& access, Line& line, std::size_t& taken,
                                              std::optional<find::RevisionBatch> batch) {
  line.current = Hash{};
  if (!batch) co_return StateResult<void>{};
  std::size_t usable = 0;
  while (usable < batch->items.size() && find::verified(batch->items[usable])) ++usable;
  for (std::size_t i = 0; i < usable; ++i) {
    const Hash& hash = batch->items[i].signature;
    // The revision the line stopped at is already in it when the batch starts with it.
    if (i == 0 && !line.gathered.empty() && line.gathered.back() == hash) continue;
    if (line.seen.contains(hash)) {
      co_return es::fail_message(
          fmt::format("The server's revision history returns to revision {}", find::hash_text(hash)));
    }
    if (++taken > access.remote_history_limit) {
      co_return es::fail_message(fmt::format("The server's revision history goes on beyond {} revisions",
                                             access.remote_history_limit));
    }
    gather(line, hash);
  }
  if (usable == batch->items.size()) line.current = batch->continue_from;
  batch->items.resize(usable);
  auto storing = find::store_revision_states(access.content, std::move(batch->items));
  co_await std::move(storing);
  co_return StateResult<void>{};
}

asio::awaitable<std::optional<find::RevisionBatch>> joined(rt::JoinHandle<std::optional<find::RevisionBatch>> handle) {
  auto result = co_await handle.join();
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

// The remote step of a pass, for the lines that left the local store.
asio::awaitable<StateResult<void>> advance_remotely(const find::Access& access, Line& first, Line& second,
                                                    std::size_t& taken) {
  if (!access.client) {
    if (!first.local) first.current = Hash{};
    if (!second.local) second.current = Hash{};
    co_return StateResult<void>{};
  }
  const bool skip_first = first.local || state::is_zero(first.current);
  const bool skip_second = second.local || state::is_zero(second.current);
  auto first_task = rt::spawn(fetch_remote_history(access.client, access.repository_id, first.current, skip_first));
  auto second_task = rt::spawn(fetch_remote_history(access.client, access.repository_id, second.current, skip_second));
  auto first_join = joined(std::move(first_task));
  auto first_batch = co_await std::move(first_join);
  auto second_join = joined(std::move(second_task));
  auto second_batch = co_await std::move(second_join);
  if (!first.local) {
    auto taking = take_batch(access, first, taken, std::move(first_batch));
    BREL_CO_CHECK(co_await std::move(taking));
  }
  if (!second.local) {
    auto taking = take_batch(access, second, taken, std::move(second_batch));
    BREL_CO_CHECK(co_await std::move(taking));
  }
  co_return StateResult<void>{};
}

// The first pair not compared before: the second line's new hashes against the whole first
// line, then the first line's new hashes against the second line's older part.
std::optional<std::pair<std::size_t, std::size_t>> meeting(const Line& first, const Line& second) {
  const std::size_t second_old = second.gathered.size() - second.added;
  for (std::size_t j = second_old; j < second.gathered.size(); ++j) {
    if (!first.seen.contains(second.gathered[j])) continue;
    auto at = std::find(first.gathered.begin(), first.gathered.end(), second.gathered[j]);
    if (at != first.gathered.end()) return std::pair(static_cast<std::size_t>(at - first.gathered.begin()), j);
  }
  const std::size_t first_old = first.gathered.size() - first.added;
  for (std::size_t i = first_old; i < first.gathered.size(); ++i) {
    if (!second.seen.contains(first.gathered[i])) continue;
    auto end = second.gathered.begin() + static_cast<std::ptrdiff_t>(second_old);
    auto at = std::find(second.gathered.begin(), end, first.gathered[i]);
    if (at != end) return std::pair(i, static_cast<std::size_t>(at - second.gathered.begin()));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<StateResult<BranchPoint>> find_branch_point(find::AccessRef access, Hash first, Hash second) {
  if (state::is_zero(first) && state::is_zero(second)) co_return es::fail_message("failed to find a branch point");
  Line lines[2];
  lines[0].current = first;
  lines[1].current = second;
  std::size_t taken = 0;  // revisions taken from the server
  while (!state::is_zero(lines[0].current) || !state::is_zero(lines[1].current)) {
    for (Line& line : lines) {
      line.added = 0;
      if (!line.local) continue;
      auto walking = walk_locally(*access, line);
      BREL_CO_CHECK(co_await std::move(walking));
    }
    if (!lines[0].local || !lines[1].local) {
      auto advancing = advance_remotely(*access, lines[0], lines[1], taken);
      BREL_CO_CHECK(co_await std::move(advancing));
    }
    const bool going_on = !state::is_zero(lines[0].current) || !state::is_zero(lines[1].current);
    if (going_on && lines[0].added == 0 && lines[1].added == 0) {
      const Hash& stuck = state::is_zero(lines[0].current) ? lines[1].current : lines[0].current;
      co_return es::fail_message(
          fmt::format("The server's revision history makes no progress from revision {}", find::hash_text(stuck)));
    }
    if (auto hit = meeting(lines[0], lines[1])) {
      BranchPoint result;
      result.branch_point = lines[0].gathered[hit->first];
      lines[0].gathered.resize(hit->first);
      lines[1].gathered.resize(hit->second);
      result.first_line = std::move(lines[0].gathered);
      result.second_line = std::move(lines[1].gathered);
      co_return result;
    }
  }
  BranchPoint result;
  result.first_line = std::move(lines[0].gathered);
  result.second_line = std::move(lines[1].gathered);
  co_return result;
}

}  // namespace brel_revision::history
