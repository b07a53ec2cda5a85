#include "brel-revision/repository_context.h"

namespace brel_revision::repository_context {

std::string RepositoryContext::debug_text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "RepositoryContext(";
  for (std::uint8_t b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  out.push_back(')');
  return out;
}

}  // namespace brel_revision::repository_context
