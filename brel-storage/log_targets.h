// Log targets shared by the files of one module (a file of a module with a single source
// keeps its own constant).
#pragma once

#include <string_view>

namespace brel_storage::log_targets {

inline constexpr std::string_view kImmutableStore = "brel_storage::local::immutable_store";
inline constexpr std::string_view kWrite = "brel_storage::write";

}  // namespace brel_storage::log_targets
