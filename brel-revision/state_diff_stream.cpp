// The diff channel and stream, move joining and the path order of collected diffs.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-revision/state_diff.h"

namespace brel_revision::state {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;

// ---------------------------------------------------------------------------------------
// Flags

DiffFlags DiffFlags::from_node_flags(std::uint16_t f) {
  using NF = node::NodeFlags;
  auto all = [f](std::uint16_t mask) { return (f & mask) == mask; };
  std::uint16_t bits = 0;
  if ((f & NF::Dirty) != 0) bits |= Dirty;
  if ((f & NF::Staged) != 0) bits |= Staged;
  if (all(NF::StagedMerge)) bits |= Merge;
  if (all(NF::StagedMergeConflict)) bits |= Merge | Conflict;
  if (all(NF::StagedMergeResolved)) bits |= Merge | Conflict | Resolved;
  if (all(NF::StagedMergeMine)) bits |= Merge | Conflict | Mine;
  if (all(NF::StagedMergeTheirs)) bits |= Merge | Conflict | Theirs;
  return DiffFlags{bits};
}

std::string DiffFlags::to_string() const {
  struct Named {
    std::string_view name;
    std::uint16_t value;
  };
  static constexpr Named kNames[] = {
      {"Modify", 0x1},        {"Merge", 0x2},         {"Conflict", 0x6},       {"ConflictResolved", 0xE},
      {"ConflictAutomerged", 0x16}, {"ConflictMine", 0x26}, {"ConflictTheirs", 0x46}, {"Staged", 0x80},
      {"Dirty", 0x100},
  };
  std::string out;
  std::uint16_t covered = 0;
  for (const Named& n : kNames) {
    if ((bits & n.value) != n.value || (n.value & ~covered) == 0) continue;
    if (!out.empty()) out += " | ";
    out += n.name;
    covered |= n.value;
  }
  const std::uint16_t rest = bits & static_cast<std::uint16_t>(~covered);
  if (rest != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Sides

DiffSide DiffSide::of_node(Repository repository, StateRef state, SharedNodePath path, std::uint32_t id,
                           const node::Node& entry) {
  DiffSide side;
  side.repository = std::move(repository);
  side.state = std::move(state);
  side.path = std::move(path);
  side.node = id;
  side.address = entry.address;
  side.flags = entry.flags;
  side.mode = entry.mode;
  return side;
}

DiffSide DiffSide::absent(Repository repository, StateRef state, SharedNodePath path) {
  DiffSide side;
  side.repository = std::move(repository);
  side.state = std::move(state);
  side.path = std::move(path);
  return side;
}

// ---------------------------------------------------------------------------------------
// Channel and stream

asio::awaitable<StateResult<void>> DiffSender::send(DiffEntry entry, std::source_location loc) const {
  bool sent = false;
  if (sender_) {
    auto task = sender_.send(std::move(entry));
    sent = co_await std::move(task);
  }
  if (!sent) co_return std::unexpected(es::Traced<StateError>::from_message("Diff receiver dropped", loc));
  co_return StateResult<void>{};
}

asio::awaitable<std::optional<DiffEntry>> DiffReceiver::recv() {
  if (!receiver_) co_return std::nullopt;
  auto task = receiver_.recv();
  co_return co_await std::move(task);
}

DiffChannel diff_channel(std::size_t capacity) {
  auto [tx, rx] = brel_base::sync::bounded_channel<DiffEntry>(capacity);
  return DiffChannel{DiffSender(std::move(tx)), DiffReceiver(std::move(rx))};
}

DiffStream DiffStream::empty() {
  DiffChannel channel = diff_channel(1);
  channel.sender.reset();
  return DiffStream(std::move(channel.receiver), {});
}

DiffStream spawn_diff_stream(DiffReceiver receiver, DiffStream::Producer producer) {
  auto task = rt::spawn(rt::worker_handle(), std::move(producer));
  return DiffStream(std::move(receiver), std::move(task));
}

asio::awaitable<StateResult<void>> DiffStream::join() && {
  if (!task_.valid()) co_return StateResult<void>{};
  auto handle = std::move(task_);
  task_ = {};
  auto joined = co_await handle.join();
  if (!joined)
    co_return std::unexpected(
        es::Traced<StateError>::from_source(es::string_error(joined.error().to_string()), "Diff task failed"));
  co_return std::move(*joined);
}

asio::awaitable<StateResult<std::vector<DiffEntry>>> DiffStream::collect() && {
  std::vector<DiffEntry> entries;
  for (;;) {
    auto next = receiver_.recv();
    std::optional<DiffEntry> entry = co_await std::move(next);
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  auto joining = std::move(*this).join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return entries;
}

asio::awaitable<StateResult<void>> DiffStream::discard() && {
  for (;;) {
    auto next = receiver_.recv();
    if (!co_await std::move(next)) break;
  }
  auto joining = std::move(*this).join();
  co_return co_await std::move(joining);
}

// ---------------------------------------------------------------------------------------
// Move joining and order

namespace {

using ContentKey = brel_storage::fragment::Context;

// The pairing key of an Added or Removed entry that may join a move.
std::optional<ContentKey> move_key(const DiffEntry& entry) {
  if (entry.kind != DiffKind::Added && entry.kind != DiffKind::Removed) return std::nullopt;
  const DiffSide& side = entry.reported_side();
  if (side.is_link()) return std::nullopt;
  const ContentKey& key = side.address.context;
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return key;
}

struct ContentKeyHash {
  std::size_t operator()(const ContentKey& key) const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : key) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// Turns the Added entry into the move of the Removed entry's old side.
void join_move(DiffEntry& added, const DiffEntry& removed) {
  added.old_side = removed.old_side;
  added.kind = DiffKind::Moved;
  const bool content_differs = added.old_side.address.hash != added.new_side.address.hash;
  const bool mode_bit_differs = ((added.old_side.mode ^ added.new_side.mode) & 1) != 0;
  if (content_differs || mode_bit_differs) added.flags.bits |= DiffFlags::ContentChanged;
}

}  // namespace

void detect_moves(std::vector<DiffEntry>& entries) {
  // The unmatched entries of each key, earliest first: every pairing is one lookup.
  using Pending = std::unordered_map<ContentKey, std::deque<std::size_t>, ContentKeyHash>;
  Pending adds;
  Pending deletes;
  std::vector<std::size_t> absorbed;
  auto take_first = [](Pending& pending, const ContentKey& key) -> std::optional<std::size_t> {
    auto it = pending.find(key);
    if (it == pending.end()) return std::nullopt;
    const std::size_t index = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) pending.erase(it);
    return index;
  };
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::optional<ContentKey> key = move_key(entries[k]);
    if (!key) continue;
    if (entries[k].kind == DiffKind::Added) {
      if (auto d = take_first(deletes, *key)) {
        join_move(entries[k], entries[*d]);
        absorbed.push_back(*d);
      } else {
        adds[*key].push_back(k);
      }
    } else {
      if (auto a = take_first(adds, *key)) {
        join_move(entries[*a], entries[k]);
        absorbed.push_back(k);
      } else {
        deletes[*key].push_back(k);
      }
    }
  }
  if (absorbed.empty()) return;
  std::sort(absorbed.begin(), absorbed.end());
  std::size_t out = 0;
  std::size_t next_absorbed = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (next_absorbed < absorbed.size() && absorbed[next_absorbed] == k) {
      ++next_absorbed;
      continue;
    }
    if (out != k) entries[out] = std::move(entries[k]);
    ++out;
  }
  entries.resize(out);
}

void sort_by_path(std::vector<DiffEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DiffEntry& a, const DiffEntry& b) { return a.path().as_str() < b.path().as_str(); });
}

}  // namespace brel_revision::state
