#include "brel-revision/instance_states.h"

#include <utility>

namespace brel_revision::instance {

asio::awaitable<state::StateResult<AnchorStates>> load_anchor_states(InstanceRepositoryRef instance,
                                                                     state::Repository content) {
  BREL_CO_TRY_CTX(const Address current, co_await load_current_anchor(instance), "Failed to deserialize anchor");
  AnchorStates states;
  states.branch = current.context;
  BREL_CO_TRY(states.current, co_await state::State::load(content, current.hash));
  // A staged anchor that cannot be read is an error, not "no staged state": the caller
  // would otherwise build on the current state and its next store of the staged anchor
  // would drop what was staged.
  BREL_CO_TRY_CTX(const auto staged, co_await load_staged_anchor(instance), "Failed to deserialize anchor");
  if (!staged || *staged == current.hash) co_return states;
  BREL_CO_TRY(states.staged, co_await state::State::load(content, *staged));
  co_return states;
}

}  // namespace brel_revision::instance
