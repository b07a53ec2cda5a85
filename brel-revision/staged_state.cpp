#include "brel-revision/staged_state.h"

#include <utility>

#include "brel-revision/node.h"
#include "brel-revision/state_lookup.h"

namespace brel_revision::state {

namespace {

namespace es = brel_error_set;
using node::NodeFlags;
using util::path::NodePath;
using util::path::SharedNodePath;


// One directory being walked: its children in chain order and the next one to look at.
struct DirtyFrame {
  std::vector<std::uint32_t> children;
  std::size_t next = 0;
  filter::FilterDecisions decisions;
  bool added_component = false;
};

// The frame of a directory, or none for a file or a link.
asio::awaitable<StateResult<std::optional<DirtyFrame>>> open_frame(StateRef state, Repository repository,
                                                                   std::uint32_t id) {
  BREL_CO_TRY(const node::Node entry, co_await State::node(state, repository, id));
  if (!node::is_directory(entry.flags)) co_return std::optional<DirtyFrame>();
  DirtyFrame frame;
  if (entry.child != 0 && entry.child != node::kNoNode) {
    BREL_CO_TRY(frame.children, co_await State::child_ids(state, repository, id));
  }
  co_return std::optional<DirtyFrame>(std::move(frame));
}

}  // namespace

asio::awaitable<StateResult<std::uint64_t>> staged_file_count(StateRef state, Repository repository,
                                                              std::uint32_t node) {
  if (node == node::kNoNode) co_return std::uint64_t{0};
  {
    // A link's children belong to its linked state: nothing of this state is below it.
    BREL_CO_TRY(const node::Node entry, co_await State::node(state, repository, node));
    if (entry.flags & NodeFlags::Link) co_return std::uint64_t{0};
  }
  std::uint64_t count = 0;
  // Staged directories still to count; the tree's depth costs no call depth.
  std::vector<std::uint32_t> pending{node};
  while (!pending.empty()) {
    const std::uint32_t directory = pending.back();
    pending.pop_back();
    BREL_CO_TRY(const auto children, co_await State::child_ids(state, repository, directory));
    for (const std::uint32_t child : children) {
      BREL_CO_TRY(const node::Node entry, co_await State::node(state, repository, child));
      if ((entry.flags & NodeFlags::Staged) == 0) continue;
      if (entry.flags & NodeFlags::File) {
        ++count;
      } else if ((entry.flags & NodeFlags::Link) == 0) {
        pending.push_back(child);
      }
    }
  }
  co_return count;
}

asio::awaitable<StateResult<void>> list_dirty_paths(StateRef state, Repository repository,
                                                    std::shared_ptr<const filter::Filter> filter,
                                                    std::uint32_t start, NodePath start_path,
                                                    std::vector<SharedNodePath>& out, DirtyListOptions options) {
  if (filter && filter->ignore_rules().empty() && filter->view_rules().empty()) filter.reset();
  const bool consult_filter = filter && !options.force;
  NodePath path = std::move(start_path);

  std::vector<DirtyFrame> stack;
  stack.reserve(32);
  {
    BREL_CO_TRY(auto first, co_await open_frame(state, repository, start));
    if (!first) co_return StateResult<void>{};
    if (consult_filter && !path.is_root()) first->decisions = filter->directory_decision(path.to_shared());
    stack.push_back(std::move(*first));
  }

  while (!stack.empty()) {
    DirtyFrame& top = stack.back();
    if (top.next == top.children.size()) {
      if (top.added_component) path.pop();
      stack.pop_back();
      continue;
    }
    const std::uint32_t child = top.children[top.next++];
    const filter::FilterDecisions parent_decisions = top.decisions;
    BREL_CO_TRY(const node::Node entry, co_await State::node(state, repository, child));
    const std::uint16_t flags = entry.flags;
    if ((flags & NodeFlags::Dirty) == 0) continue;
    const bool report = (flags & NodeFlags::ActionBits) != 0 &&
                        (!options.skip_staged || (flags & NodeFlags::Staged) == 0);
    const bool descend = node::is_directory(flags) && !node::has_all(flags, NodeFlags::DirtyDelete) &&
                         !node::has_all(flags, NodeFlags::DirtyMove);
    if (!report && !descend) continue;

    BREL_CO_TRY(const std::string name, co_await State::node_name_owned(state, repository, child));
    path.push(name);
    filter::FilterDecisions decisions;
    if (consult_filter) {
      auto [child_decisions, reason] =
          filter->evaluate(parent_decisions, path.to_shared(), node::is_directory(flags), filter::kBothLists);
      if (reason != filter::FilterReason::NotExcluded) {
        path.pop();
        continue;
      }
      decisions = child_decisions;
    }
    if (report) out.push_back(path.to_shared());
    if (!descend) {
      path.pop();
      continue;
    }
    // `top` may move when the stack grows: nothing of it is used below.
    BREL_CO_TRY(auto frame, co_await open_frame(state, repository, child));
    frame->decisions = decisions;
    frame->added_component = true;
    stack.push_back(std::move(*frame));
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<std::vector<SharedNodePath>>> expand_dirty_path(const DirtyExpansion& expansion,
                                                                          SharedNodePath requested,
                                                                          bool unexpanded) {
  using Paths = std::vector<SharedNodePath>;
  if (unexpanded) co_return Paths{std::move(requested)};
  StateRef state = expansion.state;
  Repository repository = expansion.repository;
  std::shared_ptr<const filter::Filter> filter = expansion.filter;
  std::uint32_t start = 0;
  if (!requested.is_root()) {
    auto found = co_await State::resolve_path(state, repository, requested.as_str());
    if (!found || found->node <= 0) co_return Paths{std::move(requested)};
    const node::NodeRef ref = *found;
    start = static_cast<std::uint32_t>(ref.node);
    if (ref.context != repository->partition()) {
      repository = connect_remote(repository, ref.context);
      BREL_CO_TRY_CTX(state, co_await State::load(repository, ref.hash),
                      "Failed to deserialize linked state for dirty staging");
      filter = expansion.linked_filter ? expansion.linked_filter(ref.context) : nullptr;
    }
    BREL_CO_TRY_CTX(const node::Node entry, co_await State::node(state, repository, start),
                    "Failed to resolve node for dirty staging");
    if (!node::is_directory(entry.flags)) co_return Paths{std::move(requested)};
    // An empty directory that was added stands for itself.
    const bool childless = entry.child == 0 || entry.child == node::kNoNode;
    if (childless && (entry.flags & 0x4B) == NodeFlags::DirtyAdd) {
      const bool visible = expansion.force || !filter ||
                           filter->check(requested, true, filter::kBothLists, false) ==
                               filter::FilterReason::NotExcluded;
      co_return visible ? Paths{std::move(requested)} : Paths{};
    }
  }
  NodePath start_path;
  start_path.push(requested.as_str());
  Paths out;
  BREL_CO_CHECK_CTX(co_await list_dirty_paths(state, repository, filter, start, std::move(start_path), out,
                                              DirtyListOptions{false, expansion.force}),
                    "Failed to collect dirty paths");
  co_return out;
}

asio::awaitable<StateResult<std::optional<Hash>>> reapply_dirty_paths(const StagedRebase& rebase, Hash previous,
                                                                      Hash next) {
  BREL_CO_TRY(const StateRef old_state, co_await State::load(rebase.content, previous));
  BREL_CO_TRY(const bool dirty, co_await State::has_dirty_child(old_state, rebase.content, 0));
  if (!dirty) co_return std::optional<Hash>();
  std::vector<SharedNodePath> paths;
  BREL_CO_CHECK(co_await list_dirty_paths(old_state, rebase.content, rebase.filter, 0, NodePath(), paths,
                                          DirtyListOptions{false, rebase.force}));
  if (paths.empty()) co_return std::optional<Hash>();
  BREL_CO_TRY(const StateRef new_state, co_await State::load(rebase.content, next));
  if (!rebase.mark_dirty) {
    const StateResult<Hash> none = es::fail_message("no marker of dirty paths was given");
    BREL_CO_CHECK_CTX(none, "Failed to apply dirty paths during staged rebase");
  }
  BREL_CO_TRY_CTX(const Hash written, co_await rebase.mark_dirty(std::move(paths), new_state),
                  "Failed to apply dirty paths during staged rebase");
  if (written == next) co_return std::optional<Hash>();
  co_return std::optional<Hash>(written);
}

asio::awaitable<StateResult<StagedRebasePlan>> plan_staged_rebase(const StagedRebase& rebase, Hash new_current) {
  auto anchor = co_await instance::load_staged_anchor(rebase.instance);
  if (!anchor || !*anchor || **anchor == new_current) co_return StagedRebasePlan{};
  const Hash old_staged = **anchor;
  BREL_CO_TRY(const auto carried, co_await reapply_dirty_paths(rebase, old_staged, new_current));
  co_return StagedRebasePlan{true, carried ? *carried : Hash{}};
}

asio::awaitable<StateResult<void>> store_staged_rebase(const StagedRebase& rebase, const StagedRebasePlan& plan) {
  if (!plan.store) co_return StateResult<void>{};
  BREL_CO_CHECK_CTX(co_await instance::store_staged_anchor(rebase.instance, plan.staged),
                    "Failed to serialize staged anchor");
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> rebase_staged_anchor(const StagedRebase& rebase, Hash new_current) {
  // The new staged state is written before the anchor moves: until the final store the
  // old staged state stays the instance's, whatever fails on the way.
  BREL_CO_TRY(const StagedRebasePlan plan, co_await plan_staged_rebase(rebase, new_current));
  co_return co_await store_staged_rebase(rebase, plan);
}

}  // namespace brel_revision::state
