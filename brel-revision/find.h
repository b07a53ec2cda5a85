#pragma once

// Walking a branch's history backwards, and bringing the history it walks over into the
// local store.
//
// A revision's hash is the BLAKE3 hash of its 320-byte state data record, stored at (hash,
// 16 zero bytes). A walk follows first parents only. When a state it needs is not held
// locally it asks the server for a batch of history (one `revision_list` call), keeps the
// states of the batch that pass the check (exactly 320 bytes whose hash is the item's
// signature) and goes on locally.
//
// The server's revision service is reached through `RevisionClient`, the narrow part of it
// these routines use; the repository's connection hands one out once the transport is
// there, tests give a fake. Without one every server question answers NoRemote.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/immutable.h"
#include "brel-revision/metadata.h"
#include "brel-revision/state_object.h"

namespace brel_revision::find {

using Id = std::array<std::uint8_t, 16>;
using Hash = std::array<std::uint8_t, 32>;

template <class T>
using FindResult = brel_error_set::Result<T, brel_error_set::FindError>;
template <class T>
using TransportResult = brel_error_set::Result<T, brel_error_set::TransportError>;

// One revision as the server's revision service sends it.
struct RevisionItem {
  std::uint64_t number = 0;
  Hash signature{};               // the revision hash
  std::vector<std::uint8_t> state;  // the state data record; 320 bytes when well formed
  Hash metadata{};                // the hash of the revision's metadata block
  friend bool operator==(const RevisionItem&, const RevisionItem&) = default;
};

// A stretch of history, newest first, and the revision it continues with (zero at the
// root).
struct RevisionBatch {
  std::vector<RevisionItem> items;
  Hash continue_from{};
};

// What these routines ask of the server's revision service.
class RevisionClient {
 public:
  virtual ~RevisionClient() = default;
  // The branch's latest revision on the server (zero: the branch has none).
  virtual asio::awaitable<TransportResult<Hash>> latest(Id repository, Id branch) = 0;
  // The branch's revisions from `number` on, ascending by number.
  virtual asio::awaitable<TransportResult<std::vector<RevisionItem>>> revisions_from_number(Id repository, Id branch,
                                                                                          std::uint64_t number) = 0;
  // The history that starts at `start`, newest first, with where it continues.
  virtual asio::awaitable<TransportResult<RevisionBatch>> revision_list(Id repository, Hash start) = 0;
};
using RevisionClientRef = std::shared_ptr<RevisionClient>;

inline constexpr std::size_t kRemoteHistoryLimit = 1'000'000;

// What the walks need of a repository.
struct Access {
  Id repository_id{};
  immutable::RepositoryRef content;  // the local immutable store
  branch::RepositoryRef branches;    // branch records (heads)
  RevisionClientRef client;          // null: no remote
  // The most revisions one history walk takes from the server: a server that keeps
  // sending new ancestors is not followed for ever.
  std::size_t remote_history_limit = kRemoteHistoryLimit;
};
using AccessRef = std::shared_ptr<const Access>;

// The client, or NoRemote without one.
TransportResult<RevisionClientRef> revision_client(const Access& access);

// 64 lower-case hexadecimal digits.
std::string hash_text(const Hash& hash);

// Whether the item's state is exactly 320 bytes whose BLAKE3 hash is its signature.
bool verified(const RevisionItem& item);

// Whether the local immutable store holds the revision's state record; a failed question
// answers false.
asio::awaitable<bool> state_present(immutable::RepositoryRef content, Hash revision);

// Writes the state of every verified item into the local store, in order; the others are
// skipped and a failed write is dropped. The number written.
asio::awaitable<std::size_t> store_revision_states(immutable::RepositoryRef content,
                                                   std::vector<RevisionItem> items);

// The chain of revision hashes from `start` back towards the root, start first: the
// locally held states (at most 100), then, when a state was missing before that bound, one
// batch from the server, whose verified items are stored and appended (an item that fails
// the check ends the list there: what follows it is not known to be its history). A
// missing client or a failed server call is returned.
inline constexpr std::size_t kHistoryBatch = 100;
asio::awaitable<FindResult<std::vector<Hash>>> find_revisions(AccessRef access, Hash start);

// A step's answer about the visited revision.
enum class Step { Match, Continue, Stop };
// Asked once per visited revision with its hash, its loaded state and, when the search
// loads metadata, its metadata block (else null).
using StepFunction = std::function<Step(const Hash& revision, const state::State& state,
                                        const metadata::Metadata* metadata)>;

struct Search {
  Id branch{};                         // where to start when `start` is zero
  Hash start{};                        // zero: the branch's latest revision
  std::optional<std::uint64_t> limit;  // most revisions visited
  bool with_metadata = false;
  bool remote_allowed = true;  // false when the call is offline or local
};

// Walks back from the start until the step function matches (the revision's hash) or stops
// or the history ends (Internal "no revision found"). Visiting one revision more than the
// limit fails with Internal "search limit reached" before its state is read.
//
// A zero start is the server's latest of the branch when the remote is allowed and it
// answers, else the local branch head; a branch without a local head has no start. A head
// that cannot be read for another reason than not being there fails with "loading branch
// latest". A state not held locally is fetched with `find_revisions` first (its failure is
// logged; the load then reports); a state that cannot be loaded fails with "deserializing
// state", its metadata with "deserializing metadata".
asio::awaitable<FindResult<Hash>> find_revision(AccessRef access, Search search, StepFunction step);
// As find_revision, with none where the walk ends without a match (the history ran out or
// the step function stopped) instead of the "no revision found" failure.
asio::awaitable<FindResult<std::optional<Hash>>> search_revision(AccessRef access, Search search, StepFunction step);

// The revision numbered `number` on the line back from `start` (zero: the branch's latest):
// no limit, no metadata. Numbers drop by one per parent, so the walk stops below it.
asio::awaitable<FindResult<Hash>> find_revision_by_number(AccessRef access, Id branch, Hash start,
                                                          std::uint64_t number, bool remote_allowed = true);
// The same search, with none where no revision has the number.
asio::awaitable<FindResult<std::optional<Hash>>> search_revision_by_number(AccessRef access, Id branch, Hash start,
                                                                           std::uint64_t number,
                                                                           bool remote_allowed = true);

// The first revision back from `start` (zero: the branch's latest) whose metadata holds
// `key` as text: equal to `value` byte for byte when one is given, any text without. A
// value that is not text is passed over. Metadata is read for every visit, no limit.
asio::awaitable<FindResult<Hash>> find_revision_by_metadata(AccessRef access, Id branch, Hash start,
                                                            std::string key, std::optional<std::string> value,
                                                            bool remote_allowed = true);

}  // namespace brel_revision::find
