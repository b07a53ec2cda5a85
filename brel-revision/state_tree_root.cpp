// The tree's root hash: after the commit has rehashed the tree bottom-up, the size and hash
// of the whole tree sit in the root node's entry (where a file keeps its size and content
// hash); they move from there into the tree header, which is written with the state.

#include "brel-revision/state_object.h"

#include <cstdint>

namespace brel_revision::state {

asio::awaitable<StateResult<void>> State::update_tree_root_hash(StateRef state, Repository repository) {
  const std::optional<NodeBlockHandle> root_block = state->cached_block(0);
  if (!root_block) co_return StateResult<void>{};

  std::uint64_t size = 0;
  Hash hash{};
  {
    const auto guard = (*root_block)->write_lock();
    node::Node root = (*root_block)->entry(0);
    size = root.size;
    hash = root.address.hash;
    root.size = 0;
    root.address.hash = {};
    (*root_block)->set_entry(guard, 0, root);
  }

  auto loaded = co_await read_tree_header(state, repository);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  bool changed = false;
  auto updated = state->update_tree_header([&](TreeHeader& header) {
    if (header.root_hash() == hash) return;
    header.set_root(size, hash);
    header.mark_changed();
    changed = true;
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  if (changed) state->mark_modified();
  co_return StateResult<void>{};
}

}  // namespace brel_revision::state
