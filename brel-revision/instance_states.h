#pragma once

// The two states a working-copy operation starts from: the current state (what the
// working tree was last brought to) and the staged state (the current state plus what was
// staged or marked dirty since), loaded from the instance's anchors in one step.

#include <memory>

#include <asio/awaitable.hpp>

#include "brel-revision/instance_anchor.h"
#include "brel-revision/state_object.h"

namespace brel_revision::instance {

struct AnchorStates {
  state::StateRef current;
  // Null when the instance has no staged state of its own: callers use `current`.
  state::StateRef staged;
  Id branch{};  // the current branch, read with the current anchor
};

// The current anchor (failure: context "Failed to deserialize anchor") and its state, then
// the staged anchor and its state. A staged anchor that is absent or equals the current
// hash gives no staged state (loaded once); a staged anchor or state that cannot be read
// fails the call.
asio::awaitable<state::StateResult<AnchorStates>> load_anchor_states(InstanceRepositoryRef instance,
                                                                     state::Repository content);

}  // namespace brel_revision::instance
