// Log targets shared by the files of one module (a file of a module with a single source
// keeps its own constant).
#pragma once

#include <string_view>

namespace brel_revision::log_targets {

inline constexpr std::string_view kBranch = "brel_revision::branch";
inline constexpr std::string_view kCommit = "brel_revision::commit";
inline constexpr std::string_view kState = "brel_revision::state";
inline constexpr std::string_view kMutableStore = "brel_revision::store::mutable";

}  // namespace brel_revision::log_targets
