#pragma once

// Collecting the outcomes of the commit's parallel tasks: the first failure wins.

#include <optional>
#include <source_location>
#include <utility>

#include "brel-base/runtime.h"
#include "brel-error-set/traced.h"

namespace brel_revision::commit {

// Folds one finished task into the caller's error slot: a task that was cancelled or
// panicked counts as a failure with the frame "Recursion task failed", a task's own
// failure as it is; the slot keeps the first failure and drops the later ones.
template <class E>
void keep_first_error(brel_base::runtime::JoinResult<brel_error_set::Result<void, E>> joined,
                      std::optional<brel_error_set::Traced<E>>& slot,
                      std::source_location loc = std::source_location::current()) {
  std::optional<brel_error_set::Traced<E>> failure;
  if (!joined) {
    failure.emplace(brel_error_set::Traced<E>::from_source(brel_error_set::string_error(joined.error().to_string()),
                                                           "Recursion task failed", loc));
  } else if (!*joined) {
    failure.emplace(std::move(*joined).error());
  }
  if (failure && !slot) slot = std::move(failure);
}

}  // namespace brel_revision::commit
