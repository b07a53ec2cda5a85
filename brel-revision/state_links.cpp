#include "brel-revision/state_links.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/state_children.h"
#include "brel-revision/state_lookup.h"
#include "brel-storage/hash.h"

namespace brel_revision::state {

namespace es = brel_error_set;

namespace {


bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  std::string out;
  out.reserve(N * 2);
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The item stored under the hash, read as the state reads its own items.
asio::awaitable<StateResult<brel_storage::Bytes>> read_item(Repository repository, Hash hash, const char* message) {
  auto task = immutable::read_data(repository, address_of(hash), std::nullopt, std::nullopt, read_options(*repository));
  BREL_CO_TRY_CTX(brel_storage::Bytes bytes, co_await std::move(task), message);
  co_return bytes;
}

// The first entry with the key.
std::vector<LinkEntry>::iterator find_entry(std::vector<LinkEntry>& list, const LinkId& link_id, std::uint32_t node) {
  return std::find_if(list.begin(), list.end(),
                      [&](const LinkEntry& e) { return e.link_id() == link_id && e.node() == node; });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Entries

LinkEntry LinkEntry::make(const LinkId& link_id, const LinkId& branch, const Hash& signature, std::uint32_t node,
                          std::uint32_t value) {
  LinkEntry e;
  std::memcpy(e.bytes.data(), link_id.data(), link_id.size());
  e.set_branch(branch);
  e.set_signature(signature);
  detail::store_le(e.bytes.data() + 64, node);
  detail::store_le(e.bytes.data() + 68, value);
  return e;
}

std::vector<LinkEntry> decode_link_list(std::span<const std::uint8_t> stored) {
  std::vector<LinkEntry> out(stored.size() / LinkEntry::kBytes);
  for (std::size_t i = 0; i < out.size(); ++i)
    std::memcpy(out[i].bytes.data(), stored.data() + i * LinkEntry::kBytes, LinkEntry::kBytes);
  return out;
}

std::vector<std::uint8_t> encode_link_list(const std::vector<LinkEntry>& entries) {
  std::vector<std::uint8_t> out;
  out.reserve(entries.size() * LinkEntry::kBytes);
  for (const auto& e : entries) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

LinkMergeEntry LinkMergeEntry::make(const LinkEntry& entry) {
  LinkMergeEntry m;
  detail::store_le(m.bytes.data(), entry.node());
  std::memcpy(m.bytes.data() + 8, entry.bytes.data(), LinkEntry::kBytes);
  return m;
}

std::vector<std::uint8_t> encode_link_merge_state(const std::vector<LinkMergeEntry>& entries) {
  std::vector<std::uint8_t> out(8 + entries.size() * LinkMergeEntry::kBytes, 0);
  detail::store_le(out.data(), static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i)
    std::memcpy(out.data() + 8 + i * LinkMergeEntry::kBytes, entries[i].bytes.data(), LinkMergeEntry::kBytes);
  return out;
}

std::vector<LinkMergeEntry> decode_link_merge_state(std::span<const std::uint8_t> stored) {
  if (stored.size() < 8) return {};
  const std::uint32_t count = detail::load_le<std::uint32_t>(stored.data());
  const std::size_t present = (stored.size() - 8) / LinkMergeEntry::kBytes;
  std::vector<LinkMergeEntry> out(std::min<std::size_t>(count, present));
  for (std::size_t i = 0; i < out.size(); ++i)
    std::memcpy(out[i].bytes.data(), stored.data() + 8 + i * LinkMergeEntry::kBytes, LinkMergeEntry::kBytes);
  return out;
}

// ---------------------------------------------------------------------------------------
// The list held by the state

Hash State::link_list_hash() const {
  std::shared_lock g(header_lock_);
  return record_.hash_at(StateRecord::kOffLinkList);
}

void State::set_written_link_list_hash(const Hash& hash) {
  std::unique_lock g(header_lock_);
  record_.set_hash_at(StateRecord::kOffLinkList, hash);
  record_.set_flags(record_.flags() | kModified);
}

std::optional<std::vector<LinkEntry>> State::cached_link_list() const {
  std::shared_lock g(list_lock_);
  if (!link_cache_) return std::nullopt;
  return *link_cache_;
}

asio::awaitable<StateResult<std::vector<LinkEntry>>> State::load_link_list(StateRef state, Repository repository) {
  const Hash hash = state->link_list_hash();
  if (all_zero(hash)) co_return std::vector<LinkEntry>{};
  BREL_CO_TRY(const brel_storage::Bytes stored,
              co_await read_item(std::move(repository), hash, "Failed to read state data"));
  co_return decode_link_list(stored.span());
}

asio::awaitable<StateResult<std::vector<LinkEntry>>> State::link_list(StateRef state, Repository repository) {
  if (auto cached = state->cached_link_list()) co_return std::move(*cached);
  auto task = load_link_list(std::move(state), std::move(repository));
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<LinkEntry>> State::find_link(StateRef state, Repository repository, LinkId link_id,
                                                         std::uint32_t node) {
  auto task = link_list(std::move(state), std::move(repository));
  BREL_CO_TRY(std::vector<LinkEntry> list, co_await std::move(task));
  const auto it = find_entry(list, link_id, node);
  if (it == list.end()) co_return es::fail<StateError>(es::LinkNotFound{});
  co_return *it;
}

template <class F>
asio::awaitable<StateResult<void>> State::edit_links(StateRef state, Repository repository, F edit) {
  std::optional<std::vector<LinkEntry>> loaded;
  {
    std::shared_lock g(state->list_lock_);
    if (!state->link_cache_) loaded.emplace();
  }
  if (loaded) {
    auto task = load_link_list(state, std::move(repository));
    BREL_CO_TRY(*loaded, co_await std::move(task));
  }
  std::unique_lock g(state->list_lock_);
  // Another task that loaded meanwhile may have installed its copy: that one stays.
  if (!state->link_cache_) state->link_cache_ = std::make_shared<std::vector<LinkEntry>>(std::move(*loaded));
  co_return edit(*state->link_cache_);
}

asio::awaitable<StateResult<void>> State::add_link(StateRef state, Repository repository, LinkId link_id,
                                                   LinkId branch, Hash signature, std::uint32_t node,
                                                   std::uint32_t value) {
  auto task = edit_links(std::move(state), std::move(repository), [&](std::vector<LinkEntry>& list) -> StateResult<void> {
    for (auto& e : list) {
      if (e.link_id() != link_id) continue;
      if (e.signature() != signature) return es::fail<StateError>(es::Internal::message("Link divergence"));
      if (e.node() == node) {
        e.set_signature(signature);
        return {};
      }
    }
    list.push_back(LinkEntry::make(link_id, branch, signature, node, value));
    return {};
  });
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<void>> State::update_link(StateRef state, Repository repository, LinkId link_id,
                                                      std::uint32_t node, LinkId branch, Hash signature) {
  BREL_LOG_DEBUG(log_targets::kState, "Update link with ID {}, local node {}, new signature {}, new branch {}", hex(link_id),
                 node, hex(signature), hex(branch));
  auto task = edit_links(std::move(state), std::move(repository), [&](std::vector<LinkEntry>& list) -> StateResult<void> {
    const auto it = find_entry(list, link_id, node);
    if (it == list.end()) return es::fail<StateError>(es::LinkNotFound{});
    it->set_branch(branch);
    it->set_signature(signature);
    return {};
  });
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<void>> State::remove_link(StateRef state, Repository repository, LinkId link_id,
                                                      std::uint32_t node) {
  BREL_LOG_DEBUG(log_targets::kState, "Remove link with ID {}, local node {}", hex(link_id), node);
  auto task = edit_links(std::move(state), std::move(repository), [&](std::vector<LinkEntry>& list) -> StateResult<void> {
    const auto it = find_entry(list, link_id, node);
    if (it == list.end()) return es::fail<StateError>(es::LinkNotFound{});
    list.erase(it);
    return {};
  });
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<void>> State::update_link_pin(StateRef state, Repository repository, std::uint32_t node,
                                                          LinkId link_id, LinkId branch, Hash signature) {
  const std::uint64_t index = node / node::kSlotsPerBlock;
  auto fetch = block(state, repository, index);
  BREL_CO_TRY(const NodeBlockHandle b, co_await std::move(fetch));
  {
    auto guard = b->write_lock();
    node::Node n = b->entry(node % node::kSlotsPerBlock);
    std::copy(signature.begin(), signature.end(), n.address.hash.begin());
    b->set_entry(guard, node % node::kSlotsPerBlock, n);
    b->modified = true;
  }
  state->track_dirty_block(b, index);
  state->mark_modified();
  auto task = update_link(std::move(state), std::move(repository), link_id, node, branch, signature);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<std::vector<std::string>>> State::link_node_paths(StateRef state, Repository repository) {
  auto list_task = link_list(state, repository);
  BREL_CO_TRY(const std::vector<LinkEntry> list, co_await std::move(list_task));
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    auto path = node_path_string(state, repository, e.node());
    BREL_CO_TRY(std::string text, co_await std::move(path));
    out.push_back(std::move(text));
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Link merge state

asio::awaitable<StateResult<Address>> write_link_merge_state(StateRef state, Repository repository,
                                                             std::vector<LinkMergeEntry> entries) {
  const std::vector<std::uint8_t> bytes = encode_link_merge_state(entries);
  auto task = immutable::write_content(item_write_options(*repository, false, false), repository,
                                       brel_storage::Bytes::copy_of(std::span<const std::uint8_t>(bytes)), {});
  BREL_CO_TRY_CTX(const auto written, co_await std::move(task), "Failed to serialize link merge state");
  state->set_link_merge_state_address(written.address.hash);
  co_return written.address;
}

asio::awaitable<StateResult<std::vector<LinkMergeEntry>>> read_link_merge_state(StateRef state,
                                                                                Repository repository) {
  const Hash hash = state->link_merge_state_address();
  if (all_zero(hash)) co_return std::vector<LinkMergeEntry>{};
  BREL_CO_TRY(const brel_storage::Bytes stored,
              co_await read_item(std::move(repository), hash, "Failed to read link merge state"));
  co_return decode_link_merge_state(stored.span());
}

// ---------------------------------------------------------------------------------------
// The writer's step

asio::awaitable<StateResult<void>> write_link_list(StateRef state, Repository repository) {
  const auto cached = state->cached_link_list();
  if (!cached) co_return StateResult<void>{};
  const std::vector<std::uint8_t> bytes = encode_link_list(*cached);
  const Hash digest = brel_storage::hash::blake3(std::span<const std::uint8_t>(bytes));
  if (digest == state->link_list_hash()) co_return StateResult<void>{};
  Hash stored{};
  if (bytes.empty()) {
    BREL_LOG_DEBUG(log_targets::kState, "Link list empty, write default hash");
  } else {
    auto task = immutable::write_content(item_write_options(*repository, false, false), repository,
                                         brel_storage::Bytes::copy_of(std::span<const std::uint8_t>(bytes)), {});
    BREL_CO_TRY_CTX(const auto written, co_await std::move(task), "Failed to serialize link list");
    stored = written.address.hash;
  }
  BREL_LOG_DEBUG(log_targets::kState, "Serialized link list to {}", hex(stored));
  state->set_written_link_list_hash(stored);
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------------------
// Children across links

namespace {

using LinkTarget = std::tuple<immutable::Context, Hash, std::uint32_t>;

asio::awaitable<StateResult<ChildNameList>> list_names(StateRef state, Repository repository, std::uint32_t id,
                                                       bool include_staged_deletions, bool follow_links,
                                                       std::vector<LinkTarget> passed) {
  ChildNameList out{{}, state, repository};
  if (id == node::kNoNode) co_return out;
  auto read = State::node(state, repository, id);
  BREL_CO_TRY(const node::Node entry, co_await std::move(read));
  if ((entry.flags & node::NodeFlags::File) != 0) co_return out;
  if ((entry.flags & node::NodeFlags::Link) != 0) {
    if (!follow_links) co_return out;
    if (passed.size() >= static_cast<std::size_t>(kMaxLinkLevels))
      co_return es::fail<StateError>(es::Internal::message("Maximum link nesting depth exceeded"));
    const LinkTarget target{entry.address.context, entry.address.hash, entry.child};
    if (std::find(passed.begin(), passed.end(), target) != passed.end())
      co_return es::fail<StateError>(es::Internal::message("Cyclic link nesting detected"));
    passed.push_back(target);
    Repository linked = connect_remote(repository, entry.address.context);
    auto load = State::load(linked, entry.address.hash);
    BREL_CO_TRY_CTX(StateRef linked_state, co_await std::move(load), "Link error");
    auto inner = list_names(std::move(linked_state), std::move(linked), entry.child, include_staged_deletions,
                            follow_links, std::move(passed));
    co_return co_await std::move(inner);
  }
  auto start = StateNodeChildrenIterator::from_entry(state, repository, entry, id);
  BREL_CO_TRY(StateNodeChildrenIterator walk, co_await std::move(start));
  for (;;) {
    auto step = walk.next();
    BREL_CO_TRY(auto child, co_await std::move(step));
    if (!child) break;
    if (!include_staged_deletions && (child->entry.flags & node::NodeFlags::StagedDelete) == node::NodeFlags::StagedDelete)
      continue;
    out.children.emplace_back(child->entry.name_hash, child->id);
  }
  co_return out;
}

}  // namespace

asio::awaitable<StateResult<ChildNameList>> child_name_hashes(StateRef state, Repository repository,
                                                              std::uint32_t id, bool include_staged_deletions,
                                                              bool follow_links) {
  auto task = list_names(std::move(state), std::move(repository), id, include_staged_deletions, follow_links, {});
  co_return co_await std::move(task);
}

}  // namespace brel_revision::state
