#include "brel-revision/util/sanitize.h"

namespace brel_revision::util::sanitize {

namespace {

bool refused(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
    case 0x7f:
      return true;
    default:
      return c < 0x20;
  }
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  if (name == "." || name == "..") return std::string(name.size(), '_');
  std::string out;
  out.reserve((name.size() + 3) / 4);
  // Only ASCII characters are replaced, and no byte of a multi-byte UTF-8 sequence is ASCII,
  // so the bytes can be walked one by one.
  for (const char ch : name) out.push_back(refused(static_cast<unsigned char>(ch)) ? '_' : ch);
  return out;
}

}  // namespace brel_revision::util::sanitize
