#pragma once

// The records a branch keeps in its repository's mutable store, and the two generic
// operations every other branch routine loads and stores them through.
//
// Every record value is 32 bytes. The key of a record of a branch is
//   BLAKE3("yoz" ‖ kind text ‖ repository id as 32 lower-case hex ‖ branch id as 32 lower-case hex)
// and the key of a name record is BLAKE3("yoz" ‖ "id" ‖ the name in full Unicode lower case),
// so names that differ only in letter case share one record; the repository id is still the
// partition of every call. The record kind that goes with each call follows from the kind
// text alone:
//
//   kind text              record kind   value
//   "branch-head"          3             the branch's latest revision (compare-and-swap only)
//   "branch-head-status"   0             the head of a local change the server has not yet
//                                        confirmed; zeros once in step with the server
//   "branch-head-history"  0             hash of the newest 64-byte head history entry
//   "branch-metadata"      1             hash of the branch's metadata block
//   "branch-last-sync"     0             revision at the last push or synchronisation
//   "id" (name record)     2             branch id, then 16 zero bytes
//
// A record holding 32 zero bytes reads as absent, so storing zeros removes it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/metadata.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace brel_revision::branch {

template <class T>
using Result = brel_error_set::Result<T, brel_error_set::BranchError>;

using Id = std::array<std::uint8_t, 16>;
using Hash = std::array<std::uint8_t, 32>;
using Value = brel_storage::MutableValue;
using BranchStackEntry = metadata::BranchStackEntry;

inline constexpr char kFamily[] = "yoz";
inline constexpr char kHead[] = "branch-head";
inline constexpr char kHeadStatus[] = "branch-head-status";
inline constexpr char kHeadHistory[] = "branch-head-history";
inline constexpr char kMetadata[] = "branch-metadata";
inline constexpr char kLastSync[] = "branch-last-sync";
inline constexpr char kNameToId[] = "id";

// The kind of a mutable-store record of the branch and repository layer.
enum class RecordKind : std::uint32_t {
  Untyped = 0,
  BranchMetadata = 1,
  BranchNameToId = 2,
  BranchLatestPointer = 3,
  RepositoryMetadata = 4,
  RepositoryNameToId = 5,
};

// What the branch code knows of one branch, as the server or the local records tell it.
struct BranchLookup {
  Id id{};
  Hash latest{};    // zeros: no revision known
  Hash metadata{};  // hash of the metadata block; zeros: none found
  bool local = false;
  bool archived = false;
};

// The server's answers about branches. A repository without a remote has none, and every
// path that would ask the server then goes on as its failure says.
class BranchRemote {
 public:
  virtual ~BranchRemote() = default;
  // The server's record of the branch with this id.
  virtual asio::awaitable<Result<BranchLookup>> fetch_branch_info(Id repository_id, Id branch) = 0;
  // The server's record of the branch with this name.
  virtual asio::awaitable<Result<BranchLookup>> branch_by_name(Id repository_id, std::string name) = 0;
};
using BranchRemoteRef = std::shared_ptr<BranchRemote>;

// What the branch routines need of a repository: its id (the partition of every record and
// an input of every per-branch key), its mutable store and whether it may be written, its
// content store (head history entries and metadata blocks) and its remote, if any (the
// branch answers and the repository record are two clients of the same connection).
struct Repository {
  Id id{};
  brel_storage::MutableStoreRef records;
  bool writable = true;
  immutable::RepositoryRef content;
  BranchRemoteRef remote;
  repository::RepositoryRemoteRef repository_remote;
};
using RepositoryRef = std::shared_ptr<const Repository>;

// The repository's remote; NoRemote without one.
Result<BranchRemoteRef> remote_connection(const Repository& repository);

// 32 lower-case hexadecimal digits.
std::string id_text(const Id& id);
bool is_zero(std::span<const std::uint8_t> bytes);

struct RecordKey {
  brel_storage::MutableKey key{};
  std::uint32_t kind = 0;
  friend bool operator==(const RecordKey&, const RecordKey&) = default;
};

// 1 for "branch-metadata", 2 for "id", 3 for "branch-head", 0 for any other text.
std::uint32_t record_kind_of(std::string_view kind_text);
// The key of a record of a branch.
RecordKey record_key(std::string_view family, std::string_view kind_text, const Id& repository_id,
                     const Id& branch);
// The key of a name record; the name is lower-cased with the full Unicode mapping.
RecordKey name_key(std::string_view family, std::string_view kind_text, std::string_view name);

// Loads a record of the branch. A missing record fails with BranchNotFound naming the id;
// any other store failure keeps its kind and gains "Failed to load data from mutable store".
asio::awaitable<Result<Value>> load_branch_record(RepositoryRef repository, std::string kind_text, Id branch);
// Stores a record of the branch: WriteRequired without write access (nothing is asked of
// the store); a store failure gains "Failed to store data in mutable store".
asio::awaitable<Result<void>> store_branch_record(RepositoryRef repository, std::string kind_text, Id branch,
                                                  Value value);
// Maps the name to the branch id (WriteRequired without write access; a store failure gains
// "Failed to store name-to-id mapping").
asio::awaitable<Result<void>> store_name_to_id(RepositoryRef repository, std::string name, Id branch);
// Whether the branch's "branch-metadata" record loads; any failure answers false.
asio::awaitable<bool> has_branch_metadata(RepositoryRef repository, Id branch);

// 1 to 1000 bytes and not the text of a non-zero branch id (32 hexadecimal digits, either
// letter case).
bool is_valid_branch_name(std::string_view name);
// 32 hexadecimal digits of either letter case as 16 bytes; none for any other text and for
// the zero id, which names no branch (such a text is a branch name).
std::optional<Id> parse_id(std::string_view text);
// The stack value as entries of 48 bytes; a remainder shorter than an entry is ignored.
std::vector<BranchStackEntry> split_stack_entries(std::span<const std::uint8_t> bytes);

}  // namespace brel_revision::branch
