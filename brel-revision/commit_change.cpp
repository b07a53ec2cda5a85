#include "brel-revision/commit_change.h"

#include <cstring>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/node.h"

namespace brel_revision::change {

namespace {

void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}
std::uint32_t get_u32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}
std::uint16_t get_u16(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | in[1] << 8); }

}  // namespace

ChangeRecord ChangeRecord::from_node_flags(std::uint32_t node, std::uint16_t node_flags) {
  using F = node::NodeFlags;
  auto has = [node_flags](std::uint16_t mask) { return (node_flags & mask) == mask; };
  ChangeRecord record;
  record.node = node;
  if (has(F::StagedDelete)) {
    record.action = ChangeAction::Delete;
  } else if (has(F::StagedAdd)) {
    record.action = ChangeAction::Add;
  } else if (has(F::StagedMove)) {
    record.action = ChangeAction::Move;
  } else if (has(F::StagedCopy)) {
    record.action = ChangeAction::Copy;
  } else {
    record.action = ChangeAction::Modify;
  }
  if (has(F::StagedModify)) record.flags |= kChangeContentModified;
  if (has(F::StagedMerge)) record.flags |= kChangeMerged;
  return record;
}

std::array<std::uint8_t, kChangeRecordBytes> ChangeRecord::encode() const {
  std::array<std::uint8_t, kChangeRecordBytes> out{};
  put_u32(out.data(), node);
  put_u32(out.data() + 4, 0);
  put_u16(out.data() + 8, static_cast<std::uint16_t>(action));
  put_u16(out.data() + 10, flags);
  return out;
}

ChangeRecord ChangeRecord::decode(const std::uint8_t* bytes) {
  ChangeRecord record;
  record.node = get_u32(bytes);
  record.action = static_cast<ChangeAction>(get_u16(bytes + 8));
  record.flags = get_u16(bytes + 10);
  return record;
}

std::vector<ChangeRecord> decode_delta_block(std::span<const std::uint8_t> bytes) {
  std::vector<ChangeRecord> out;
  out.reserve(bytes.size() / kChangeRecordBytes);
  for (std::size_t at = 0; at + kChangeRecordBytes <= bytes.size(); at += kChangeRecordBytes) {
    out.push_back(ChangeRecord::decode(bytes.data() + at));
  }
  return out;
}

void ChangeList::push(std::uint32_t node, std::uint16_t node_flags) {
  const auto record = ChangeRecord::from_node_flags(node, node_flags).encode();
  std::lock_guard guard(lock_);
  bytes_.insert(bytes_.end(), record.begin(), record.end());
}

std::vector<std::uint8_t> ChangeList::take() {
  std::lock_guard guard(lock_);
  return std::exchange(bytes_, {});
}

std::vector<std::uint8_t> ChangeList::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

std::size_t ChangeList::record_count() const {
  std::lock_guard guard(lock_);
  return bytes_.size() / kChangeRecordBytes;
}

asio::awaitable<state::StateResult<bool>> is_directory(const state::DiffEntry& change) {
  const state::DiffSide& side = change.new_side.names_node() ? change.new_side : change.old_side;
  auto fetch = state::State::block(side.state, side.repository, side.node / node::kSlotsPerBlock);
  BREL_CO_TRY(auto block, co_await std::move(fetch));
  const node::Node entry = block->read_entry(side.node % node::kSlotsPerBlock);
  co_return (entry.flags & (node::NodeFlags::File | node::NodeFlags::Link)) == 0;
}

}  // namespace brel_revision::change

namespace brel_revision::commit {

namespace {
}  // namespace

asio::awaitable<CommitResult<void>> write_delta_block(immutable::RepositoryRef repository, state::StateRef state,
                                                      change::ChangeListRef changes,
                                                      brel_storage::WriteTrackerRef tracker) {
  std::vector<std::uint8_t> bytes = changes->take();
  const auto count = static_cast<std::uint32_t>(bytes.size() / change::kChangeRecordBytes);
  state::Hash hash{};
  if (!bytes.empty()) {
    auto bytes_view = brel_storage::Bytes::copy_of(std::span<const std::uint8_t>(bytes));
    auto task = immutable::write_content(state::block_write_options(*repository), repository, std::move(bytes_view),
                                         immutable::Context{}, std::move(tracker));
    BREL_CO_TRY_CTX(const auto written, co_await std::move(task), "Failed writing delta block to immutable store");
    hash = written.address.hash;
  }
  BREL_CO_CHECK_CTX(state->set_delta_block(hash, count), "Failed setting delta block in state");
  if (count != 0) BREL_LOG_DEBUG(log_targets::kCommit, "Generated delta block with {} nodes", count);
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
