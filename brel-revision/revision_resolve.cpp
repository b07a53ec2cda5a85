#include "brel-revision/revision_resolve.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/branch_latest.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/history_branch_point.h"
#include "brel-revision/state_object.h"

namespace brel_revision::revision {

namespace es = brel_error_set;

namespace {

constexpr char kTarget[] = "brel_revision::revision";
constexpr char kInvalidDigit[] = "invalid digit found in string";
constexpr char kTooLarge[] = "number too large to fit in target type";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_of(std::string_view text, bool (*test)(char)) { return std::all_of(text.begin(), text.end(), test); }
bool zero(const Hash& hash) { return state::is_zero(hash); }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Decimal digits (at least one) as an unsigned 64-bit number, or the reason it is not one.
std::expected<std::uint64_t, std::string_view> parse_decimal(std::string_view text) {
  if (text.empty() || !all_of(text, is_digit)) return std::unexpected(std::string_view(kInvalidDigit));
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string_view(kTooLarge));
    value = value * 10 + digit;
  }
  return value;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

es::Traced<es::StateError> not_found(std::string_view specifier,
                                     std::source_location loc = std::source_location::current()) {
  return es::Traced<es::StateError>::make(es::RevisionNotFound{std::string(specifier)}, loc);
}

// The offset after the first "~": none without one, 1 for an empty text.
StateResult<std::optional<std::uint64_t>> parse_offset(std::string_view specifier, std::string_view& base) {
  const auto tilde = specifier.find('~');
  base = specifier.substr(0, tilde);
  if (tilde == std::string_view::npos) return std::optional<std::uint64_t>{};
  std::string_view text = specifier.substr(tilde + 1);
  if (text.empty()) return std::optional<std::uint64_t>{1};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  auto value = parse_decimal(digits);
  if (!value) {
    BREL_LOG_DEBUG(kTarget, "Malformed revision offset {}: {}", text, value.error());
    return std::unexpected(not_found(specifier));
  }
  return std::optional<std::uint64_t>{*value};
}

std::string offset_text(const std::optional<std::uint64_t>& offset) {
  return offset ? fmt::format("Some({})", *offset) : std::string("None");
}

branch::LookupScope lookup_scope(ScopeFlags flags) {
  if (!flags.local) return branch::LookupScope::RemoteOnly;
  if (!flags.remote) return branch::LookupScope::LocalOnly;
  return branch::LookupScope::LocalThenRemote;
}

void send(const ResolveAccess& access, const Id& branch, ResolveTarget target, std::uint64_t number,
          const Hash& revision, ScopeFlags flags) {
  if (!access.events) return;
  ResolveEvent event;
  event.repository = access.history->repository_id;
  event.branch = branch;
  event.target = target;
  event.revision_number = number;
  event.revision = revision;
  event.remote = flags.remote;
  event.local = flags.local;
  access.events->revision_resolve(event);
}

template <class E>
es::Traced<es::StateError> to_state(es::Traced<E>&& error) {
  return es::convert<es::StateError>(std::move(error));
}

// The revision's state, fetched from the server when the scope allows and it is not held
// here; a revision known nowhere is RevisionNotFound with the specifier.
asio::awaitable<StateResult<state::StateRef>> known_revision(const ResolveAccess& access, Hash revision,
                                                             ScopeFlags flags, std::string_view specifier) {
  const find::AccessRef& history = access.history;
  auto asking = find::state_present(history->content, revision);
  if (!co_await std::move(asking) && flags.remote) {
    auto fetching = find::find_revisions(history, revision);
    (void)co_await std::move(fetching);
  }
  auto loading = state::State::load(history->content, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    if (loaded.error().inner.is<es::NotFound>()) {
      BREL_LOG_DEBUG(kTarget, "Revision {} is not known here", signature_text(revision));
      co_return std::unexpected(not_found(specifier));
    }
    co_return std::unexpected(std::move(loaded.error()));
  }
  co_return std::move(*loaded);
}

// Whether `revision` lies on the branch: reached by first parents from the branch's local
// or the server's latest revision, as the scope allows.
asio::awaitable<StateResult<bool>> on_branch(const ResolveAccess& access, Id branch, Hash revision, ScopeFlags flags,
                                             std::string_view specifier) {
  const find::AccessRef& history = access.history;
  auto knowing = known_revision(access, revision, flags, specifier);
  BREL_CO_TRY(const state::StateRef loaded, co_await std::move(knowing));
  const std::uint64_t number = loaded->revision_number();

  auto heads_loading = branch::load_latest(history, branch, flags.remote, flags.local);
  auto heads = co_await std::move(heads_loading);
  if (!heads) co_return std::unexpected(to_state(std::move(heads.error())));
  for (const std::optional<Hash>& head : {heads->local, heads->remote}) {
    if (!head) continue;
    find::Search search;
    search.branch = branch;
    search.start = *head;
    search.remote_allowed = flags.remote;
    find::StepFunction step = [revision, number](const Hash& visited, const state::State& state,
                                                 const metadata::Metadata*) {
      if (visited == revision) return find::Step::Match;
      return state.revision_number() < number ? find::Step::Stop : find::Step::Continue;
    };
    auto searching = find::search_revision(history, std::move(search), std::move(step));
    auto found = co_await std::move(searching);
    if (!found) co_return std::unexpected(to_state(std::move(found.error())));
    if (*found) co_return true;
  }
  co_return false;
}

}  // namespace

bool is_full_signature(std::string_view text) { return text.size() == kSignatureLength && all_of(text, is_hex); }

StateResult<Hash> parse_signature(std::string_view text, std::string_view specifier) {
  if (!is_full_signature(text)) {
    BREL_LOG_DEBUG(kTarget, "Malformed revision signature {}: {}", text,
                   text.size() == kSignatureLength ? "Invalid character" : "Invalid string length");
    return std::unexpected(not_found(specifier));
  }
  Hash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i)
    hash[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  return hash;
}

std::string signature_text(const Hash& hash) { return find::hash_text(hash); }

StateResult<RevisionSelector> RevisionSelector::parse(std::string_view selector, std::string_view specifier) {
  if (!selector.empty()) {
    if (equals_ignoring_case(selector, "head") || equals_ignoring_case(selector, "latest"))
      return RevisionSelector{Latest{}};
    if (selector.size() == kSignatureLength) {
      if (all_of(selector, is_hex)) {
        auto hash = parse_signature(selector, specifier);
        if (!hash) return std::unexpected(std::move(hash.error()));
        return RevisionSelector{Signature{*hash}};
      }
    } else if (all_of(selector, is_digit)) {
      auto number = parse_decimal(selector);
      if (!number) {
        BREL_LOG_DEBUG(kTarget, "Invalid revision number {}: {}", selector, number.error());
        return std::unexpected(not_found(specifier));
      }
      return RevisionSelector{Number{*number}};
    } else if (all_of(selector, is_hex)) {
      BREL_LOG_DEBUG(kTarget, "Partial revision hash signature {} is not supported", selector);
      return es::fail<es::StateError>(es::NotSupported{fmt::format(
          "partial revision hash signature {} - give the whole {} character signature, a revision number, or "
          "<branch>@<revision number>",
          selector, kSignatureLength)});
    }
  }
  BREL_LOG_DEBUG(kTarget, "Malformed revision specifier {}", selector);
  return std::unexpected(not_found(specifier));
}

ScopeFlags flags_of(ResolveScope scope) {
  switch (scope) {
    case ResolveScope::RemoteOnly:
      return ScopeFlags{true, false};
    case ResolveScope::LocalOnly:
      return ScopeFlags{false, true};
    case ResolveScope::Both:
      break;
  }
  return ScopeFlags{true, true};
}

ResolveScope scope_from_options(bool offline, bool local, bool remote) {
  if (offline || local) return ResolveScope::LocalOnly;
  if (remote) return ResolveScope::RemoteOnly;
  return ResolveScope::Both;
}

asio::awaitable<StateResult<Hash>> resolve_latest(const ResolveAccess& access, Id branch, ScopeFlags flags) {
  send(access, branch, ResolveTarget::Latest, 0, Hash{}, flags);
  auto loading = branch::load_latest(access.history, branch, flags.remote, flags.local);
  auto heads = co_await std::move(loading);
  if (!heads) co_return std::unexpected(to_state(std::move(heads.error())));
  if (!heads->local) co_return heads->remote.value_or(Hash{});
  const Hash local = *heads->local;
  if (!heads->remote || *heads->remote == local) co_return local;
  const Hash remote = *heads->remote;

  auto searching = history::find_branch_point(access.history, remote, local);
  auto point = co_await std::move(searching);
  if (!point) {
    BREL_LOG_DEBUG(kTarget, "Failed to find branch point between local {} and remote {}, falling back to local: {}",
                   signature_text(local), signature_text(remote), point.error().to_string());
    co_return local;
  }
  if (point->second_line.empty() && !point->first_line.empty()) {
    BREL_LOG_DEBUG(kTarget, "Remote latest {} is ahead of local latest {} and convergent, using remote",
                   signature_text(remote), signature_text(local));
    co_return remote;
  }
  co_return local;
}

asio::awaitable<StateResult<Hash>> find_by_number(const ResolveAccess& access, Id branch, std::uint64_t number,
                                                  ScopeFlags flags) {
  if (number == 0) {
    BREL_LOG_DEBUG(kTarget, "Revision number 0 names no revision");
    co_return Hash{};
  }
  auto loading = branch::load_latest(access.history, branch, flags.remote, flags.local);
  auto heads = co_await std::move(loading);
  if (!heads) co_return std::unexpected(to_state(std::move(heads.error())));
  send(access, branch, ResolveTarget::Number, number, Hash{}, flags);

  const find::AccessRef& history = access.history;
  Hash found{};
  if (flags.remote && history->client) {
    auto asking = history->client->revisions_from_number(history->repository_id, branch, number);
    auto answer = co_await std::move(asking);
    if (answer) {
      auto at = std::lower_bound(answer->begin(), answer->end(), number,
                                 [](const find::RevisionItem& item, std::uint64_t n) { return item.number < n; });
      // Only a state that matches its hash is taken: it is the one stored below.
      if (at != answer->end() && at->number == number && find::verified(*at)) {
        found = at->signature;
        BREL_LOG_DEBUG(kTarget, "response revision {}", signature_text(found));
      }
      auto storing = find::store_revision_states(history->content, std::move(*answer));
      co_await std::move(storing);
    }
  }
  for (const std::optional<Hash>& head : {heads->local, heads->remote}) {
    if (!zero(found) || !head) continue;
    auto searching = find::search_revision_by_number(history, branch, *head, number, flags.remote);
    auto searched = co_await std::move(searching);
    if (!searched) {
      auto error = to_state(std::move(searched.error()));
      error.push_context("finding revision by number");
      co_return std::unexpected(std::move(error));
    }
    if (*searched) found = **searched;
  }
  co_return found;
}

StateResult<SpecifierParts> parse_specifier(std::string_view specifier) {
  SpecifierParts parts;
  auto offset = parse_offset(specifier, parts.base);
  if (!offset) return std::unexpected(std::move(offset.error()));
  parts.offset = *offset;
  if (is_full_signature(parts.base)) {
    auto hash = parse_signature(parts.base, specifier);
    if (!hash) return std::unexpected(std::move(hash.error()));
    parts.signature = *hash;
    return parts;
  }
  const auto at = parts.base.find('@');
  parts.branch_name = at == std::string_view::npos ? std::string_view{} : parts.base.substr(0, at);
  const std::string_view selector_text = at == std::string_view::npos ? parts.base : parts.base.substr(at + 1);
  auto selector = RevisionSelector::parse(selector_text, specifier);
  if (!selector) return std::unexpected(std::move(selector.error()));
  parts.selector = *selector;
  return parts;
}

asio::awaitable<StateResult<ResolvedRevision>> resolve(ResolveAccess access, std::string specifier,
                                                       ResolveScope scope) {
  auto parsed = parse_specifier(specifier);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const std::string_view base = parsed->base;
  const std::optional<std::uint64_t>* offset = &parsed->offset;
  BREL_LOG_DEBUG(kTarget, "Resolving signature {}, offset {}", base, offset_text(*offset));
  const ScopeFlags flags = flags_of(scope);

  ResolvedRevision resolved;
  if (parsed->signature) {
    resolved.revision = *parsed->signature;
    if (!zero(resolved.revision)) {
      auto knowing = known_revision(access, resolved.revision, flags, specifier);
      BREL_CO_CHECK(co_await std::move(knowing));
    }
    BREL_LOG_DEBUG(kTarget, "Resolved direct hash signature: {}", signature_text(resolved.revision));
  } else {
    const std::string_view branch_name = parsed->branch_name;
    const RevisionSelector* selector = &parsed->selector;
    BREL_LOG_DEBUG(kTarget, "Resolving branch {} signature {}", branch_name, base);

    branch::BranchLookup branch;
    if (branch_name.empty()) {
      if (!access.instance) co_return es::fail_message("resolving the current branch needs a working instance");
      auto anchoring = instance::load_current_anchor(access.instance);
      auto anchor = co_await std::move(anchoring);
      if (!anchor) {
        co_return std::unexpected(es::convert<es::StateError>(
            std::move(anchor.error()),
            es::Location::at(std::source_location::current(), "Failed deserializing anchor")));
      }
      branch.id = anchor->context;
    } else {
      auto looking = branch::lookup_branch(access.history->branches, std::string(branch_name), lookup_scope(flags));
      auto found = co_await std::move(looking);
      if (!found) co_return std::unexpected(branch::map_lookup_error(std::move(found.error()), specifier));
      branch = *found;
    }

    if (auto* latest = std::get_if<RevisionSelector::Latest>(&selector->value)) {
      (void)latest;
      auto resolving = resolve_latest(access, branch.id, flags);
      BREL_CO_TRY(resolved.revision, co_await std::move(resolving));
    } else if (auto* number = std::get_if<RevisionSelector::Number>(&selector->value)) {
      auto finding = find_by_number(access, branch.id, number->value, flags);
      BREL_CO_TRY(resolved.revision, co_await std::move(finding));
    } else {
      const Hash hash = std::get<RevisionSelector::Signature>(selector->value).hash;
      send(access, branch.id, ResolveTarget::Signature, 0, hash, flags);
      if (!zero(hash)) {
        auto checking = on_branch(access, branch.id, hash, flags, specifier);
        BREL_CO_TRY(const bool on, co_await std::move(checking));
        if (!on) {
          BREL_LOG_DEBUG(kTarget, "Revision {} is not on branch {}", signature_text(hash), branch::id_text(branch.id));
          co_return std::unexpected(not_found(specifier));
        }
      }
      resolved.revision = hash;
    }
    if (!zero(resolved.revision))
      BREL_LOG_DEBUG(kTarget, "Resolved to branch {} revision {}", branch::id_text(branch.id),
                     signature_text(resolved.revision));
    resolved.branch = branch;
  }

  if (zero(resolved.revision)) co_return std::unexpected(not_found(specifier));

  for (std::uint64_t left = offset->value_or(0); left > 0; --left) {
    auto loading = state::State::load(access.history->content, resolved.revision);
    BREL_CO_TRY(state::StateRef loaded, co_await std::move(loading));
    const Hash parent = loaded->parent();
    if (zero(parent)) co_return std::unexpected(not_found(specifier));
    resolved.revision = parent;
  }
  co_return resolved;
}

asio::awaitable<StateResult<ResolvedRevision>> resolve(repository::RepositoryRef repository, std::string specifier,
                                                       ResolveScope scope, find::RevisionClientRef client,
                                                       ResolveEventsRef events) {
  auto history = std::make_shared<find::Access>();
  history->repository_id = repository->repository_id;
  history->content = repository::immutable_access(*repository);
  history->branches = repository::branch_access(*repository);
  history->client = std::move(client);
  ResolveAccess access{std::move(history), repository::instance_access(*repository), std::move(events)};
  auto resolving = resolve(std::move(access), std::move(specifier), scope);
  co_return co_await std::move(resolving);
}

namespace {

// The "branch" the revision's metadata records; none without metadata or without the key.
asio::awaitable<StateResult<std::optional<Id>>> recorded_in_metadata(const ResolveAccess& access, Hash revision) {
  auto loading = state::State::load(access.history->content, revision);
  BREL_CO_TRY(state::StateRef loaded, co_await std::move(loading));
  const Hash address = loaded->metadata_address();
  if (zero(address)) co_return std::nullopt;
  auto reading = metadata::read_metadata(access.history->content, address);
  BREL_CO_TRY_CTX(metadata::Metadata block, co_await std::move(reading), "deserializing revision metadata");
  auto id = metadata::get_branch_id(block);
  if (!id) {
    if (id.error().inner.is<es::FileNotFound>()) co_return std::nullopt;
    co_return std::unexpected(es::convert<es::StateError>(
        std::move(id.error()),
        es::Location::at(std::source_location::current(), "reading the branch a revision records")));
  }
  co_return *id;
}

}  // namespace

asio::awaitable<StateResult<Id>> branch_recorded(const ResolveAccess& access, Hash revision,
                                                 std::optional<branch::BranchLookup> branch) {
  if (branch) {
    const branch::RepositoryRef& branches = access.history->branches;
    std::optional<metadata::Metadata> block;
    if (!zero(branch->metadata)) {
      auto reading = branch::read_branch_metadata_block(branches, branch->metadata);
      BREL_CO_TRY_CTX(block, co_await std::move(reading), "loading branch metadata");
    } else {
      auto loading = branch::load_branch_metadata(branches, branch->id);
      BREL_CO_TRY_CTX(block, co_await std::move(loading), "loading branch metadata");
    }
    const auto stack = branch::read_stack(*block);
    if (!stack.empty() && stack.front().branch_point == revision) co_return branch->id;
  }
  auto reading = recorded_in_metadata(access, revision);
  BREL_CO_TRY_CTX(std::optional<Id> recorded, co_await std::move(reading), "reading the branch a revision records");
  if (recorded) co_return *recorded;
  if (branch) co_return branch->id;
  co_return Id{};
}

asio::awaitable<StateResult<RevisionOnBranch>> resolve_with_branch(ResolveAccess access, std::string specifier,
                                                                   ResolveScope scope) {
  auto resolving = resolve(access, std::move(specifier), scope);
  BREL_CO_TRY(ResolvedRevision resolved, co_await std::move(resolving));
  auto recording = branch_recorded(access, resolved.revision, std::move(resolved.branch));
  BREL_CO_TRY(const Id branch, co_await std::move(recording));
  co_return RevisionOnBranch{resolved.revision, branch};
}

asio::awaitable<std::optional<metadata::Metadata>> read_report_metadata(const ResolveAccess& access,
                                                                        Hash metadata_hash) {
  if (zero(metadata_hash)) co_return std::nullopt;
  auto reading = metadata::read_metadata(access.history->content, metadata_hash);
  auto block = co_await std::move(reading);
  if (!block) {
    BREL_LOG_WARN(kTarget,
                  "Reporting revision without branch, date and message, metadata {} could not be read: {}",
                  signature_text(metadata_hash), block.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*block);
}

}  // namespace brel_revision::revision
