// Codes, messages and debug texts of every error kind.
#include <gtest/gtest.h>

#include <set>

#include "brel-error-set/traced.h"

using namespace brel_error_set;

namespace {

struct KindRow {
  std::int32_t code;
  SharedError error;
  std::string display;
  std::string debug;
};

template <class K>
KindRow row(K kind, std::string display, std::string debug) {
  return KindRow{K::code, make_shared_error(std::move(kind)), std::move(display), std::move(debug)};
}

std::vector<KindRow> all_rows() {
  return {
      row(InvalidArguments{"bad"}, "invalid arguments: bad", R"(InvalidArguments { reason: "bad" })"),
      row(InvalidPath{"a/b"}, "invalid path: a/b", R"(InvalidPath { path: "a/b" })"),
      row(InvalidAddress{"zz"}, "invalid address: zz", R"(InvalidAddress { address: "zz" })"),
      row(NotALink{"l"}, "Path is not a link: l", R"(NotALink { path: "l" })"),
      row(NotALayer{"l"}, "Path is not a layer: l", R"(NotALayer { path: "l" })"),
      row(InvalidNodeHierarchy{7, 2, 5}, "Node 7 has parent 5 but was reached as a child of 2",
          "InvalidNodeHierarchy { node: 7, expected_parent: 2, actual_parent: 5 }"),
      row(NotSupported{"x"}, "Operation not supported: x", R"(NotSupported { operation: "x" })"),
      row(NotAuthenticated{}, "Not authenticated", "NotAuthenticated"),
      row(NotAuthorized{}, "Not authorized to access repository", "NotAuthorized"),
      row(TokenNotFound{}, "No token stored", "TokenNotFound"),
      row(WriteRequired{}, "Operation requires write access", "WriteRequired"),
      row(Disconnected{}, "Disconnected from server", "Disconnected"),
      row(NotConnected{"r"}, "Not connected to remote: r", R"(NotConnected { reason: "r" })"),
      row(Maintenance{}, "Server is in maintenance mode", "Maintenance"),
      row(SlowDown{}, "Store overloaded, slow down", "SlowDown"),
      row(ServiceUnavailable{"down"}, "Brel service unavailable: down", R"(ServiceUnavailable { reason: "down" })"),
      row(NothingStaged{}, "Nothing staged for commit", "NothingStaged"),
      row(BranchAdvanced{}, "Branch has been advanced by another instance, sync and re-stage to commit",
          "BranchAdvanced"),
      row(Divergent{}, "Branch history is divergent", "Divergent"),
      row(Conflict{"f.txt"}, "Unable to commit when f.txt is still in conflict", R"(Conflict { path: "f.txt" })"),
      row(LocalModifications{}, "Local modifications prevent synchronization", "LocalModifications"),
      row(LockNotOwned{}, "resource locked by somebody else", "LockNotOwned"),
      row(IdenticalMetadata{}, "New metadata was identical to original", "IdenticalMetadata"),
      row(DeleteProtected{"main"}, "Unable to delete a protected branch: main", R"(DeleteProtected { branch: "main" })"),
      row(DeleteCurrent{"main"}, "Cannot delete the current branch: main", R"(DeleteCurrent { branch: "main" })"),
      row(DeleteDefault{"main"}, "Unable to delete default branch: main", R"(DeleteDefault { branch: "main" })"),
      row(AlreadyLinked{}, "Target repository is already used in a layer", "AlreadyLinked"),
      row(BranchAlreadyExists{"dev"}, "Branch dev already exists, use switch instead",
          R"(BranchAlreadyExists { branch: "dev" })"),
      row(RepositoryAlreadyExists{"/r"}, "Repository already exist in path /r",
          R"(RepositoryAlreadyExists { path: "/r" })"),
      row(NotFound{}, "Not found", "NotFound"),
      row(AddressNotFound{}, "Address not found: " + std::string(64, '0') + "-" + std::string(32, '0'),
          "AddressNotFound(" + std::string(64, '0') + "-" + std::string(32, '0') + ")"),
      row(PayloadNotFound{}, "Payload not found: " + std::string(64, '0'), "PayloadNotFound(" + std::string(64, '0') + ")"),
      row(FileNotFound{"a.bin"}, "file not found: a.bin", R"(FileNotFound { resource: "a.bin" })"),
      row(NodeNotFound{}, "Node not found", "NodeNotFound"),
      row(LinkNotFound{}, "Link not found", "LinkNotFound"),
      row(LinkPathNotFound{"p"}, "Link not found at path: p", R"(LinkPathNotFound { path: "p" })"),
      row(LayerNotFound{}, "Layer not found", "LayerNotFound"),
      row(BranchNotFound{"b"}, "branch not found: b", R"(BranchNotFound { branch: "b" })"),
      row(RevisionNotFound{"r1"}, "revision not found: r1", R"(RevisionNotFound { revision: "r1" })"),
      row(RepositoryNotFound{"repo"}, "Repository not found: repo", R"(RepositoryNotFound { repository: "repo" })"),
      row(SharedStoreNotFound{"/s"}, "A shared store was supposed to exist at /s",
          R"(SharedStoreNotFound { path: "/s" })"),
      row(LockNotFound{}, "lock does not exist", "LockNotFound"),
      row(MissingIdentity{},
          "No commit identity configured; pass --identity or set identity in .brel/config.toml", "MissingIdentity"),
      row(NoRemote{}, "No remote configured", "NoRemote"),
      row(Oversized{"too big"}, "Oversized: too big", R"(Oversized { context: "too big" })"),
      row(MaxHistorySearchDepth{}, "Branch history has reached maximum search depth", "MaxHistorySearchDepth"),
      row(ShutDown{}, "Brel has been shut down", "ShutDown"),
  };
}

template <class... K>
std::vector<std::int32_t> codes_of(KindList<K...>) {
  return {K::code...};
}
template <class... K>
std::vector<TypeId> ids_of(KindList<K...>) {
  return {type_id_of<K>()...};
}

}  // namespace

TEST(ErrorKinds, EveryKindHasItsCodeMessageAndDebugText) {
  const std::vector<std::int32_t> expected_codes = {3,  4,  5,  6,  7,  8,  9,  16, 17, 18, 19, 28,
                                                    29, 30, 31, 32, 40, 41, 42, 43, 44, 45, 46, 47,
                                                    48, 49, 56, 57, 58, 79, 80, 81, 82, 83, 84, 85,
                                                    86, 87, 88, 89, 90, 91, 110, 111, 118, 119, 193};
  auto rows = all_rows();
  ASSERT_EQ(rows.size(), 47u);
  EXPECT_EQ(codes_of(AllKinds{}), expected_codes);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].debug);
    EXPECT_EQ(rows[i].code, expected_codes[i]);
    EXPECT_EQ(rows[i].error->to_string(), rows[i].display);
    EXPECT_EQ(rows[i].error->debug_string(), rows[i].debug);
    EXPECT_EQ(rows[i].error->source(), nullptr);
  }
  EXPECT_EQ(Internal::code, -1);
}

TEST(ErrorKinds, TypeIdentitiesAreDistinct) {
  auto ids = ids_of(AllKinds{});
  ids.push_back(type_id_of<Internal>());
  ids.push_back(type_id_of<StringError>());
  ids.push_back(type_id_of<Traced<ApiError>>());
  std::set<const void*> distinct;
  for (TypeId id : ids) distinct.insert(id.tag);
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(make_shared_error(NotFound{})->type_id(), type_id_of<NotFound>());
}

TEST(ErrorKinds, TextFieldsAreWrittenPlainInMessagesAndEscapedInDebugTexts) {
  struct Case {
    std::string text;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {"", "invalid path: ", R"(InvalidPath { path: "" })"},
      {"say \"hi\"", "invalid path: say \"hi\"", R"(InvalidPath { path: "say \"hi\"" })"},
      {"a\nb\\c\td", "invalid path: a\nb\\c\td", R"(InvalidPath { path: "a\nb\\c\td" })"},
      {std::string("nul\0x\x01", 6), std::string("invalid path: nul\0x\x01", 20),
       R"(InvalidPath { path: "nul\0x\u{1}" })"},
  };
  for (const Case& c : cases) {
    InvalidPath kind{c.text};
    std::string display, debug;
    kind.display(display);
    kind.debug(debug, false);
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(debug, c.debug);
  }
}

TEST(ErrorKinds, NumbersAndHexadecimalForms) {
  std::string s;
  InvalidNodeHierarchy{4294967295u, 0, 1}.display(s);
  EXPECT_EQ(s, "Node 4294967295 has parent 1 but was reached as a child of 0");

  AddressNotFound a;
  for (std::size_t i = 0; i < 32; ++i) a.address.hash[i] = static_cast<std::uint8_t>(i * 8 + 1);
  for (std::size_t i = 0; i < 16; ++i) a.address.context[i] = static_cast<std::uint8_t>(0xf0 | i);
  s.clear();
  a.display(s);
  EXPECT_EQ(s,
            "Address not found: "
            "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9-"
            "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  PayloadNotFound p;
  p.hash.fill(0xab);
  s.clear();
  p.debug(s, false);
  std::string digits;
  for (int i = 0; i < 32; ++i) digits += "ab";
  EXPECT_EQ(s, "PayloadNotFound(" + digits + ")");
}

TEST(ErrorKinds, AlternateDebugFormPutsEachFieldOnItsOwnLine) {
  std::string s;
  InvalidPath{"x"}.debug(s, true);
  EXPECT_EQ(s, "InvalidPath {\n    path: \"x\",\n}");
  s.clear();
  NotFound{}.debug(s, true);
  EXPECT_EQ(s, "NotFound");
}

TEST(ErrorKinds, InternalShowsItsSource) {
  Internal in = Internal::message("boom");
  EXPECT_EQ(in.source->to_string(), "boom");
  std::string debug;
  in.debug(debug, false);
  EXPECT_EQ(debug, R"(Internal { source: StringError("boom") })");
  EXPECT_EQ(make_shared_error(in)->source(), in.source.get());
  EXPECT_EQ(string_error("")->to_string(), "");
}
