#pragma once

// Revision specifiers: the text with which a caller names a revision, and its resolution
// into a revision hash (and the branch it went through).
//
//   specifier   base, or base "~" offset        split at the first "~"
//   offset      empty (1), or ["+"] digits      parent steps back (first parents)
//   base        64 hex digits                   that revision, no branch, no event
//               [branch] "@" selector           split at the first "@"; empty branch:
//               selector                        the instance's current branch
//   selector    "head" / "latest" (any case)    the branch's latest revision
//               decimal digits                  the revision with that number
//               64 hex digits                   that revision, which must be on the branch
//
// Every failure to find the revision is RevisionNotFound carrying the whole specifier
// ("revision not found: <specifier>"); a shorter or longer hex text with a letter is
// NotSupported (no revision is ever matched by a prefix of its hash).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/find.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/repository.h"

namespace brel_revision::revision {

using Id = std::array<std::uint8_t, 16>;
using Hash = std::array<std::uint8_t, 32>;
template <class T>
using StateResult = brel_error_set::Result<T, brel_error_set::StateError>;

inline constexpr std::size_t kSignatureLength = 64;

// The selector at the end of a specifier.
struct RevisionSelector {
  struct Latest {
    friend bool operator==(Latest, Latest) = default;
  };
  struct Number {
    std::uint64_t value = 0;
    friend bool operator==(Number, Number) = default;
  };
  struct Signature {
    Hash hash{};
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  std::variant<Latest, Number, Signature> value;

  // `specifier` (the whole text) is used only for the error texts.
  static StateResult<RevisionSelector> parse(std::string_view selector, std::string_view specifier);
  friend bool operator==(const RevisionSelector&, const RevisionSelector&) = default;
};

// The parts of a whole specifier text: "<base>[~<offset>]", the base being a full
// signature or "[<branch>@]<selector>". A malformed offset, signature or selector fails
// with RevisionNotFound carrying the text.
struct SpecifierParts {
  std::optional<std::uint64_t> offset;  // after the first "~" (1 for an empty text)
  std::string_view base;                // the text before it
  std::optional<Hash> signature;        // the base as a full signature
  std::string_view branch_name;         // before the "@" of a base that is no signature
  RevisionSelector selector;            // after it (the whole base without "@")
};
StateResult<SpecifierParts> parse_specifier(std::string_view specifier);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_full_signature(std::string_view text);
// The 32 bytes of a full signature (either case); anything else fails with
// RevisionNotFound carrying `specifier`.
StateResult<Hash> parse_signature(std::string_view text, std::string_view specifier);
// 64 lower-case digits.
std::string signature_text(const Hash& hash);

// Where latest and number look-ups may look.
enum class ResolveScope : std::uint8_t { Both = 0, RemoteOnly = 1, LocalOnly = 2 };
struct ScopeFlags {
  bool remote = true;
  bool local = true;
  friend bool operator==(ScopeFlags, ScopeFlags) = default;
};
ScopeFlags flags_of(ResolveScope scope);
// From the call options: local only with `offline` or `local`, else remote only with
// `remote`, else both.
ResolveScope scope_from_options(bool offline, bool local, bool remote);

// What a resolution through a branch reports (event revisionResolve, kind 177).
enum class ResolveTarget : std::uint32_t { Number = 1, Latest = 2, Signature = 3 };
struct ResolveEvent {
  Id repository{};
  Id branch{};
  ResolveTarget target = ResolveTarget::Latest;
  std::uint64_t revision_number = 0;  // the number for Number, else 0
  Hash revision{};                    // the hash for Signature, else zero
  bool remote = false;
  bool local = false;
  friend bool operator==(const ResolveEvent&, const ResolveEvent&) = default;
};
class ResolveEvents {
 public:
  virtual ~ResolveEvents() = default;
  virtual void revision_resolve(const ResolveEvent& event) = 0;
};
using ResolveEventsRef = std::shared_ptr<ResolveEvents>;

// What a resolution needs of a repository.
struct ResolveAccess {
  find::AccessRef history;                   // stores, branch records, revision client
  instance::InstanceRepositoryRef instance;  // the working instance's anchors
  ResolveEventsRef events;                   // may be null
};

// A resolved revision (never zero) and the branch it was found through: none for a bare
// hash; the branch look-up's answer for a named branch; the instance's current branch
// (only the id set) otherwise.
struct ResolvedRevision {
  Hash revision{};
  std::optional<branch::BranchLookup> branch;
};

asio::awaitable<StateResult<ResolvedRevision>> resolve(ResolveAccess access, std::string specifier,
                                                       ResolveScope scope);
// The same on an open repository; `client` reaches the server's revision service (none:
// no remote), `events` receives the revisionResolve events.
asio::awaitable<StateResult<ResolvedRevision>> resolve(repository::RepositoryRef repository, std::string specifier,
                                                       ResolveScope scope, find::RevisionClientRef client = nullptr,
                                                       ResolveEventsRef events = nullptr);

// The latest revision of the branch (zero: none in the allowed places). Sends the event
// with target latest first. Both heads present and different: the server's only when it is
// strictly ahead on the same line (branch point = the local head); else the local one.
asio::awaitable<StateResult<Hash>> resolve_latest(const ResolveAccess& access, Id branch, ScopeFlags flags);

// The revision numbered `number` on the branch (zero: none). Number 0 names no revision
// (no event, nothing read). Else the heads are loaded, the event with target number is
// sent, the server's batch from that number is asked (its states stored) and, failing
// that, the history is walked down from the local head, then from the server's.
asio::awaitable<StateResult<Hash>> find_by_number(const ResolveAccess& access, Id branch, std::uint64_t number,
                                                  ScopeFlags flags);

// The branch to report for a revision: the resolved branch at the revision it was created
// from (the first entry of its stack names that revision); else the "branch" its metadata
// records; else the resolved branch; else none (zero). Reading the branch's metadata fails
// with "loading branch metadata"; reading the revision's with "deserializing revision
// metadata"; both of the latter also with "reading the branch a revision records".
asio::awaitable<StateResult<Id>> branch_recorded(const ResolveAccess& access, Hash revision,
                                                 std::optional<branch::BranchLookup> branch);

struct RevisionOnBranch {
  Hash revision{};
  Id branch{};  // zero: none
  friend bool operator==(const RevisionOnBranch&, const RevisionOnBranch&) = default;
};
// resolve, then branch_recorded.
asio::awaitable<StateResult<RevisionOnBranch>> resolve_with_branch(ResolveAccess access, std::string specifier,
                                                                   ResolveScope scope);

// A revision's metadata block for display: none for the zero hash (nothing read) and, with
// a warning, when it cannot be read.
asio::awaitable<std::optional<metadata::Metadata>> read_report_metadata(const ResolveAccess& access,
                                                                        Hash metadata_hash);

}  // namespace brel_revision::revision
