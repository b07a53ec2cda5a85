#pragma once

// The staged state of a working instance as a whole: counting what is staged, listing the
// dirty marks (working-copy changes not staged), and carrying those marks into a new
// staged state when the current state of the instance moves.
//
// Dirty marks live in the staged state: a node carries Dirty (0x8) with an action bit
// (0x3E0) when its working copy changed, and every ancestor of a dirty node carries Dirty,
// so a walk enters only dirty directories.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/filter.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::state {

// Number of staged files below `node`: a child without Staged is skipped with its subtree,
// a staged file counts 1 whatever its action, a link is not followed, a staged directory
// counts what is staged below it. 0xFFFFFFFF and a link count 0. Every read failure is
// returned.
asio::awaitable<StateResult<std::uint64_t>> staged_file_count(StateRef state, Repository repository,
                                                              std::uint32_t node);

struct DirtyListOptions {
  // Leave out nodes that are staged too (the commit's listing); the carry-over lists all.
  bool skip_staged = false;
  // List what the filter would exclude too (the operation's force option).
  bool force = false;
};

// Appends to `out` the dirty paths below `start` (a directory; a file or a link lists
// nothing), depth-first, pre-order, siblings in chain order, each path `start_path` joined
// with the stored names. A dirty node is listed when it has an action bit (and, with
// skip_staged, lacks Staged); a dirty directory is entered unless it is marked deleted or
// moved. Clean subtrees are never read. `filter` (the repository's filter; null: every
// path visible) excludes a path and its subtree unless `force` is set. Internal "Invalid
// node" for a node id of 0xFFFFFFFF; any read failure ends the listing with that error.
asio::awaitable<StateResult<void>> list_dirty_paths(StateRef state, Repository repository,
                                                    std::shared_ptr<const filter::Filter> filter,
                                                    std::uint32_t start, util::path::NodePath start_path,
                                                    std::vector<util::path::SharedNodePath>& out,
                                                    DirtyListOptions options = {});

// What expanding a requested path into its dirty paths needs.
struct DirtyExpansion {
  StateRef state;
  Repository repository;
  std::shared_ptr<const filter::Filter> filter;
  // The filter of a linked repository (by its context); none: every path visible there.
  std::function<std::shared_ptr<const filter::Filter>(const immutable::Context&)> linked_filter;
  bool force = false;
};

// The paths a file-stage request for `requested` stands for: the path itself when asked
// unexpanded, when it names nothing (the lookup error is dropped), a file or a link;
// for a directory, the dirty paths below it (list_dirty_paths, started at the requested
// path, so the paths stay relative to the repository of the request even inside a linked
// state, which is walked under its own repository's filter) and, for an empty directory
// added and marked dirty, the path itself. The empty path collects from the root.
// Failures: "Failed to deserialize linked state for dirty staging", "Failed to resolve
// node for dirty staging", "Failed to collect dirty paths".
asio::awaitable<StateResult<std::vector<util::path::SharedNodePath>>> expand_dirty_path(
    const DirtyExpansion& expansion, util::path::SharedNodePath requested, bool unexpanded);

// Marks the listed paths dirty in `state` the way the file-dirty operation does, writes
// the state and returns the written state's hash. The file operations provide it.
using MarkDirtyPaths = std::function<asio::awaitable<StateResult<Hash>>(
    std::vector<util::path::SharedNodePath> paths, StateRef state)>;

// What carrying the dirty marks over needs.
struct StagedRebase {
  instance::InstanceRepositoryRef instance;  // anchors
  Repository content;                        // states
  std::shared_ptr<const filter::Filter> filter;
  MarkDirtyPaths mark_dirty;
  bool force = false;
};

// Carries the dirty marks of the state `previous` into the state `next`: none when
// `previous` has no dirty node (nothing is written); otherwise every dirty path (staged or
// not) is marked in `next` and the written hash returned when it differs from `next`.
// Marking failures get "Failed to apply dirty paths during staged rebase".
asio::awaitable<StateResult<std::optional<Hash>>> reapply_dirty_paths(const StagedRebase& rebase, Hash previous,
                                                                      Hash next);

// Moves the instance's staged state onto the new current state `new_current`: only the
// dirty marks of the old staged state are carried over. Nothing happens when the staged
// anchor cannot be read, is absent, or equals `new_current`. The new staged state is
// written first and the anchor replaced last (zeros when nothing was carried over), so a
// failure on the way leaves the old staged anchor as it was. The final store's failure
// gets "Failed to serialize staged anchor".
asio::awaitable<StateResult<void>> rebase_staged_anchor(const StagedRebase& rebase, Hash new_current);

// rebase_staged_anchor in two steps, for callers that move the current anchor in between:
// the plan writes the new staged state (and no anchor), so that a failure there leaves
// both anchors as they were; the store replaces the staged anchor when the plan says so.
struct StagedRebasePlan {
  bool store = false;
  Hash staged{};  // zeros: nothing staged on the new revision
};
asio::awaitable<StateResult<StagedRebasePlan>> plan_staged_rebase(const StagedRebase& rebase, Hash new_current);
asio::awaitable<StateResult<void>> store_staged_rebase(const StagedRebase& rebase, const StagedRebasePlan& plan);

}  // namespace brel_revision::state
