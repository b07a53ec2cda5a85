// The error kinds: each a value type with a fixed public code, a message (display text)
// and a debug text. Included by traced.h; include that header instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "brel-error-set/debug.h"

namespace brel_error_set {

// A 32-byte content hash.
using Hash32 = std::array<std::uint8_t, 32>;

// A content address as the error kinds hold it: the 32-byte hash, then the 16-byte context.
struct RawAddress {
  Hash32 hash{};
  std::array<std::uint8_t, 16> context{};
  friend bool operator==(const RawAddress&, const RawAddress&) = default;
  // 64 hexadecimal digits, "-", 32 hexadecimal digits (lower case).
  std::string to_hex() const;
};

#define BREL_UNIT_KIND(Name, Code, Message)                                      \
  struct Name {                                                                  \
    static constexpr std::int32_t code = Code;                                   \
    static constexpr std::string_view name = #Name;                              \
    static constexpr std::string_view message = Message;                         \
    void display(std::string& out) const { out += message; }                     \
    void debug(std::string& out, bool) const { out += name; }                    \
    friend bool operator==(const Name&, const Name&) = default;                  \
  }

#define BREL_TEXT_KIND(Name, Code, Field, Prefix, Suffix)                        \
  struct Name {                                                                  \
    static constexpr std::int32_t code = Code;                                   \
    static constexpr std::string_view name = #Name;                              \
    std::string Field;                                                           \
    void display(std::string& out) const {                                       \
      out += Prefix;                                                             \
      out += Field;                                                              \
      out += Suffix;                                                             \
    }                                                                            \
    void debug(std::string& out, bool alternate) const {                         \
      debug::Record(out, alternate, name).text(#Field, Field).finish();          \
    }                                                                            \
    friend bool operator==(const Name&, const Name&) = default;                  \
  }

BREL_TEXT_KIND(InvalidArguments, 3, reason, "invalid arguments: ", "");
BREL_TEXT_KIND(InvalidPath, 4, path, "invalid path: ", "");
BREL_TEXT_KIND(InvalidAddress, 5, address, "invalid address: ", "");
BREL_TEXT_KIND(NotALink, 6, path, "Path is not a link: ", "");
BREL_TEXT_KIND(NotALayer, 7, path, "Path is not a layer: ", "");

struct InvalidNodeHierarchy {
  static constexpr std::int32_t code = 8;
  static constexpr std::string_view name = "InvalidNodeHierarchy";
  std::uint32_t node = 0;
  std::uint32_t expected_parent = 0;
  std::uint32_t actual_parent = 0;
  void display(std::string& out) const;
  void debug(std::string& out, bool alternate) const {
    debug::Record(out, alternate, name)
        .number("node", node)
        .number("expected_parent", expected_parent)
        .number("actual_parent", actual_parent)
        .finish();
  }
  friend bool operator==(const InvalidNodeHierarchy&, const InvalidNodeHierarchy&) = default;
};

BREL_TEXT_KIND(NotSupported, 9, operation, "Operation not supported: ", "");
BREL_UNIT_KIND(NotAuthenticated, 16, "Not authenticated");
BREL_UNIT_KIND(NotAuthorized, 17, "Not authorized to access repository");
BREL_UNIT_KIND(TokenNotFound, 18, "No token stored");
BREL_UNIT_KIND(WriteRequired, 19, "Operation requires write access");
BREL_UNIT_KIND(Disconnected, 28, "Disconnected from server");
BREL_TEXT_KIND(NotConnected, 29, reason, "Not connected to remote: ", "");
BREL_UNIT_KIND(Maintenance, 30, "Server is in maintenance mode");
BREL_UNIT_KIND(SlowDown, 31, "Store overloaded, slow down");
BREL_TEXT_KIND(ServiceUnavailable, 32, reason, "Brel service unavailable: ", "");
BREL_UNIT_KIND(NothingStaged, 40, "Nothing staged for commit");
BREL_UNIT_KIND(BranchAdvanced, 41, "Branch has been advanced by another instance, sync and re-stage to commit");
BREL_UNIT_KIND(Divergent, 42, "Branch history is divergent");
BREL_TEXT_KIND(Conflict, 43, path, "Unable to commit when ", " is still in conflict");
BREL_UNIT_KIND(LocalModifications, 44, "Local modifications prevent synchronization");
BREL_UNIT_KIND(LockNotOwned, 45, "resource locked by somebody else");
BREL_UNIT_KIND(IdenticalMetadata, 46, "New metadata was identical to original");
BREL_TEXT_KIND(DeleteProtected, 47, branch, "Unable to delete a protected branch: ", "");
BREL_TEXT_KIND(DeleteCurrent, 48, branch, "Cannot delete the current branch: ", "");
BREL_TEXT_KIND(DeleteDefault, 49, branch, "Unable to delete default branch: ", "");
BREL_UNIT_KIND(AlreadyLinked, 56, "Target repository is already used in a layer");
BREL_TEXT_KIND(BranchAlreadyExists, 57, branch, "Branch ", " already exists, use switch instead");
BREL_TEXT_KIND(RepositoryAlreadyExists, 58, path, "Repository already exist in path ", "");
BREL_UNIT_KIND(NotFound, 79, "Not found");

// The content address that was not found.
struct AddressNotFound {
  static constexpr std::int32_t code = 80;
  static constexpr std::string_view name = "AddressNotFound";
  RawAddress address;
  void display(std::string& out) const;
  void debug(std::string& out, bool alternate) const;
  friend bool operator==(const AddressNotFound&, const AddressNotFound&) = default;
};

// The payload hash that was not found.
struct PayloadNotFound {
  static constexpr std::int32_t code = 81;
  static constexpr std::string_view name = "PayloadNotFound";
  Hash32 hash{};
  void display(std::string& out) const;
  void debug(std::string& out, bool alternate) const;
  friend bool operator==(const PayloadNotFound&, const PayloadNotFound&) = default;
};

BREL_TEXT_KIND(FileNotFound, 82, resource, "file not found: ", "");
BREL_UNIT_KIND(NodeNotFound, 83, "Node not found");
BREL_UNIT_KIND(LinkNotFound, 84, "Link not found");
BREL_TEXT_KIND(LinkPathNotFound, 85, path, "Link not found at path: ", "");
BREL_UNIT_KIND(LayerNotFound, 86, "Layer not found");
BREL_TEXT_KIND(BranchNotFound, 87, branch, "branch not found: ", "");
BREL_TEXT_KIND(RevisionNotFound, 88, revision, "revision not found: ", "");
BREL_TEXT_KIND(RepositoryNotFound, 89, repository, "Repository not found: ", "");
BREL_TEXT_KIND(SharedStoreNotFound, 90, path, "A shared store was supposed to exist at ", "");
BREL_UNIT_KIND(LockNotFound, 91, "lock does not exist");
BREL_UNIT_KIND(MissingIdentity, 110,
               "No commit identity configured; pass --identity or set identity in .brel/config.toml");
BREL_UNIT_KIND(NoRemote, 111, "No remote configured");
BREL_TEXT_KIND(Oversized, 118, context, "Oversized: ", "");
BREL_UNIT_KIND(MaxHistorySearchDepth, 119, "Branch history has reached maximum search depth");
BREL_UNIT_KIND(ShutDown, 193, "Brel has been shut down");

#undef BREL_UNIT_KIND
#undef BREL_TEXT_KIND

// Every kind but Internal, ordered by code.
template <class... K>
struct KindList {};
using AllKinds =
    KindList<InvalidArguments, InvalidPath, InvalidAddress, NotALink, NotALayer, InvalidNodeHierarchy, NotSupported,
             NotAuthenticated, NotAuthorized, TokenNotFound, WriteRequired, Disconnected, NotConnected, Maintenance,
             SlowDown, ServiceUnavailable, NothingStaged, BranchAdvanced, Divergent, Conflict, LocalModifications,
             LockNotOwned, IdenticalMetadata, DeleteProtected, DeleteCurrent, DeleteDefault, AlreadyLinked,
             BranchAlreadyExists, RepositoryAlreadyExists, NotFound, AddressNotFound, PayloadNotFound, FileNotFound,
             NodeNotFound, LinkNotFound, LinkPathNotFound, LayerNotFound, BranchNotFound, RevisionNotFound,
             RepositoryNotFound, SharedStoreNotFound, LockNotFound, MissingIdentity, NoRemote, Oversized,
             MaxHistorySearchDepth, ShutDown>;

}  // namespace brel_error_set
