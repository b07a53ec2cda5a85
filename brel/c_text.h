// The texts of the C records, both ways: a host's text copied into a string, and a
// string of ours lent to the host as a text for the time of one event.
#pragma once

#include <string>

#include "brel/include/brel.h"

namespace brel::operations {

// A text of length 0 is empty; its pointer is not read.
inline std::string text_of(BrelText text) { return text.len == 0 ? std::string() : std::string(text.ptr, text.len); }

// Points into the string: valid while the string lives unchanged.
inline BrelText c_text(const std::string& s) { return BrelText{s.data(), s.size()}; }

}  // namespace brel::operations
