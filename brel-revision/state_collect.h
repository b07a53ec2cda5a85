#pragma once

// Which stored items a list of addresses covers: each address and, for a fragment list,
// the members it names, followed through lists of lists. Optionally what is already
// durable on the remote store is left out (its members are still followed).
//
// Each address is looked at by one task holding one of the state task permits while it
// asks the store; a task gives its permit back before it waits for the members of its
// list, so nested lists never wait on permits their parents hold.

#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/state_object.h"

namespace brel_revision::state {

// Every non-zero address with the members of its fragment list, in completion order
// (callers that need an order sort). Internal "Task failure" when a task ends abnormally.
asio::awaitable<StateResult<std::vector<Address>>> collect_fragment_addresses(std::vector<Address> addresses,
                                                                            Repository repository,
                                                                            bool skip_remote_durable);

// One address: the members of its fragment list (when it is one), then itself unless it is
// left out as remote-durable; the address alone when the store cannot tell; none when empty.
asio::awaitable<StateResult<std::optional<std::vector<Address>>>> fragment_addresses_of(
    Address address, Repository repository, bool skip_remote_durable);

}  // namespace brel_revision::state
