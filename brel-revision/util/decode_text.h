#pragma once

// Text of a working-tree file, for the text diff, the merge of text files and
// verification.

#include <span>
#include <string>

namespace brel_revision::util {

// The bytes decoded by their byte-order mark: FF FE UTF-16 little-endian, FE FF UTF-16
// big-endian (an odd last byte is ignored), EF BB BF UTF-8 without the mark, anything else
// UTF-8. What is invalid (an invalid UTF-8 sequence, an unpaired surrogate) becomes U+FFFD;
// decoding never fails.
std::string decode_text(std::span<const unsigned char> bytes);

}  // namespace brel_revision::util
