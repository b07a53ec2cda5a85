#pragma once

// Consistency checks of a revision's State. Failures are traced errors whose messages
// begin "Repository verification failed:".
//
// - The chain verifier checks every node of one sibling chain and, in further tasks, the
//   chains below its directories: parent links and cycles, the flags a committed state must
//   not carry (unless the state is a staged one), and each node's stored name hash.
// - The staged-directory verifier checks the staged part of a staged state below one
//   directory, in one task, depth first: links, the name hashes of staged children, and that
//   no staged child shares its (case-insensitive) name hash with a sibling. A commit runs it
//   for each staged child directory of the root before it writes the revision.
//
// Child chains run in tasks of their own while one of the verification's permits is free,
// inline otherwise, so a wide tree never starts more than kVerifyTaskPermits tasks at once.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "brel-base/sync.h"
#include "brel-revision/state_object.h"

namespace brel_revision::repository::verify {

template <class T>
using VerifyResult = brel_error_set::Result<T, brel_error_set::StateError>;

inline constexpr std::size_t kVerifyTaskPermits = 256;

// Verifies the chain starting at `first` whose nodes must name `parent` as their parent,
// and every chain below it. `staged`: the state is a staged state, so staged, deleted and
// discarded flags are legitimate. Messages (block and slot decimal, flags upper-case hex):
//   "Repository verification failed: Block {} node {} has deleted flag: {} 0x{})"
//   "Repository verification failed: Block {} node {} is discarded: {} 0x{})"
//   "Repository verification failed: Block {} node {} has staged flag: {} 0x{})"
//   "Repository verification failed: Block {} node {} has invalid name hash for name: {}
//    hash is {} found {}"
//   "Repository verification failed: Task failure: {}"
// and the contexts "Failed to deserialize repository state", "Invalid node hierarchy in
// revision state", "Failed to get node name". The first failure wins; every started task is
// awaited. `permits` (null: a new set of kVerifyTaskPermits) bounds the tasks.
asio::awaitable<VerifyResult<void>> verify_chain(immutable::RepositoryRef repository, state::StateRef state,
                                                 bool staged, std::uint32_t first, std::uint32_t parent,
                                                 std::shared_ptr<brel_base::sync::Semaphore> permits = nullptr);

// Verifies the staged part below `directory`. Messages:
//   "Repository verification failed: Node {} has invalid name hash for name: {} hash is {}
//    found {}"
//   "Repository verification failed: Node {} shares a name with node {}: {}"
// with the contexts of verify_chain.
asio::awaitable<VerifyResult<void>> verify_staged_directory(immutable::RepositoryRef repository,
                                                            state::StateRef state, std::uint32_t directory);

}  // namespace brel_revision::repository::verify
