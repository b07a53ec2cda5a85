// Fatal stops: a violated invariant or an unrecoverable condition ends the process.
#pragma once

#include <string_view>

namespace brel_base::runtime {

// Writes the message to the log (level 5, target "brel") and to standard error, then
// ends the process. Never returns.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace brel_base::runtime
