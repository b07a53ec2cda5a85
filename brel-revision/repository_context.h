#pragma once

// The identity of a repository as the node mappings of the revision code refer to it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/core.h>

namespace brel_revision::repository_context {

struct RepositoryContext {
  std::array<std::uint8_t, 16> id{};

  // "RepositoryContext(" and the id as 32 lower-case hexadecimal digits, then ")".
  std::string debug_text() const;
};

}  // namespace brel_revision::repository_context

template <>
struct fmt::formatter<brel_revision::repository_context::RepositoryContext> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const brel_revision::repository_context::RepositoryContext& context, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", context.debug_text());
  }
};

// A shared handle writes the same text.
template <>
struct fmt::formatter<std::shared_ptr<brel_revision::repository_context::RepositoryContext>>
    : fmt::formatter<brel_revision::repository_context::RepositoryContext> {
  template <typename Context>
  auto format(const std::shared_ptr<brel_revision::repository_context::RepositoryContext>& context,
              Context& ctx) const {
    return fmt::formatter<brel_revision::repository_context::RepositoryContext>::format(*context, ctx);
  }
};
