// The metadata block codec: layout, edits, limits, lookups, text forms and the readers of
// the well-known keys.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brel-revision/commit_tasks.h"
#include "brel-revision/metadata.h"
#include "brel-revision/metadata_key.h"
#include "brel-storage/hash.h"

namespace metadata_block_test_cases {

namespace {

namespace md = brel_revision::metadata;
namespace es = brel_error_set;
using md::Metadata;
using md::MetadataValueKind;
using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

const Bytes kHeader = {0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0};

// A header followed by entries written by hand.
struct Block {
  Bytes bytes = kHeader;
  Block& entry(std::string_view key, const Bytes& value, std::uint32_t tag) {
    put_u32(bytes, static_cast<std::uint32_t>(key.size()));
    put_u32(bytes, static_cast<std::uint32_t>(value.size()));
    put_u32(bytes, tag);
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  Block& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  Metadata metadata() const { return Metadata::deserialize(bytes).value(); }
};

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
  std::array<std::uint8_t, N> a{};
  a.fill(byte);
  return a;
}

template <class T>
std::string message_of(const md::Result<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

std::vector<std::string> keys_of(const std::vector<md::EntryView>& entries) {
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.emplace_back(e.key);
  return keys;
}

TEST(MetadataBlock, DeserializeChecksHeaderAndEntries) {
  Bytes wrong_order = kHeader;
  std::swap(wrong_order[0], wrong_order[3]);
  std::swap(wrong_order[1], wrong_order[2]);
  Bytes version2 = kHeader;
  version2[4] = 2;
  Bytes overrun = kHeader;
  put_u32(overrun, 2);
  put_u32(overrun, 5);
  put_u32(overrun, 6);
  overrun.insert(overrun.end(), {'a', 'b', 'x', 'y', 'z', 'w'});  // one value byte short

  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;  // null: accepted
  } cases[] = {
      {"empty", {}, nullptr},
      {"header only", kHeader, nullptr},
      {"one byte", {0x61}, "bad metadata header"},
      {"seven bytes", Bytes(kHeader.begin(), kHeader.begin() + 7), "bad metadata header"},
      {"magic in the other byte order", wrong_order, "bad metadata header"},
      {"version 2", version2, "bad metadata header"},
      {"header and 11 bytes", Block().raw(Bytes(11, 0)).bytes, "truncated metadata entry"},
      {"entry past the end", overrun, "metadata entry overruns the buffer"},
      {"whole entries, unknown tag, duplicate keys",
       Block().entry("a", {1}, 99).entry("a", {2}, 6).entry("", {}, 255).bytes, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Metadata::deserialize(c.bytes);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(Bytes(r->bytes().begin(), r->bytes().end()), c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.message);
      EXPECT_EQ(r.error().code(), -1);
    }
  }
}

TEST(MetadataBlock, FirstBlockGetsHeaderAndEntryLayout) {
  Metadata m;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_GE(m.capacity(), 65'536u);
  ASSERT_TRUE(m.set_text("key", "value"));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), Block().entry("key", {'v', 'a', 'l', 'u', 'e'}, 6).bytes);
}

TEST(MetadataBlock, SetKeepsPlaceForSameLengthAndMovesOtherwise) {
  Metadata m;
  ASSERT_TRUE(m.set_typed("a", Bytes{1}, 2));
  ASSERT_TRUE(m.set_typed("b", Bytes{2}, 2));
  ASSERT_TRUE(m.set_typed("a", Bytes{3}, 5));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), Block().entry("a", {3}, 5).entry("b", {2}, 2).bytes);
  ASSERT_TRUE(m.set_typed("a", Bytes{3, 3}, 6));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), Block().entry("b", {2}, 2).entry("a", {3, 3}, 6).bytes);
}

TEST(MetadataBlock, SetChangesOnlyTheFirstOfDuplicates) {
  Metadata m = Block().entry("a", {1}, 2).entry("x", {0}, 2).entry("a", {2}, 2).metadata();
  ASSERT_TRUE(m.set_typed("a", Bytes{7, 7}, 255));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()),
            Block().entry("x", {0}, 2).entry("a", {2}, 2).entry("a", {7, 7}, 255).bytes);
  EXPECT_EQ(m.get("a").value()[0], 2);  // the first entry with the key now is the old duplicate
}

// A key or value read from the block itself stays valid while the block moves or grows.
TEST(MetadataBlock, SetFromTheBlocksOwnBytes) {
  const Bytes long_value(64, 0x5A);
  struct Case {
    const char* name;
    const char* target;  // key set to the value of "b"
    Bytes expected;
  } cases[] = {
      {"new key appended to a full buffer", "c",
       Block().entry("a", {1, 2, 3}, 6).entry("b", long_value, 255).entry("c", long_value, 255).bytes},
      {"key of another length moved behind", "a",
       Block().entry("b", long_value, 255).entry("a", long_value, 255).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deserialized blocks have no spare room, so the append reallocates.
    Metadata m = Block().entry("a", {1, 2, 3}, 6).entry("b", long_value, 255).metadata();
    ASSERT_TRUE(m.set_typed(c.target, m.get("b").value(), 255));
    EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), c.expected);
  }
  // The key itself taken from the block.
  Metadata m = Block().entry("name", {'n', 'a', 'm', 'e', '2'}, 6).metadata();
  const std::string_view key = m.entries().front().key;
  ASSERT_TRUE(m.set_typed(key, Bytes{1, 2}, 255));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), Block().entry("name", {1, 2}, 255).bytes);
}

TEST(MetadataBlock, EntryLimitCountsKeyValueAndTwentyBytes) {
  const std::string key = "k";
  Metadata m;
  ASSERT_TRUE(m.set_text("before", "x"));
  const Bytes before(m.bytes().begin(), m.bytes().end());

  Bytes fits(md::kMetadataLimit - 20 - key.size(), 0xAB);
  auto ok = m.set_binary(key, fits);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(m.get(key).value().size(), fits.size());

  Metadata small;
  ASSERT_TRUE(small.set_text("before", "x"));
  Bytes over(fits.size() + 1, 0xAB);
  auto refused = small.set_binary(key, over);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().inner.get_if<es::Oversized>(), nullptr);
  EXPECT_EQ(refused.error().to_string(),
            "Oversized: metadata entry needing 1048577 bytes exceeds the whole 1048576 byte metadata limit; "
            "store large values as separate blobs and reference them via hash");
  EXPECT_EQ(Bytes(small.bytes().begin(), small.bytes().end()), before);
}

TEST(MetadataBlock, LookupsAnswerFromTheFirstEntry) {
  Metadata m = Block().entry("a", {1}, 2).entry("b", {9}, 77).entry("a", {0}, 2).metadata();
  EXPECT_EQ(m.get("a").value()[0], 1);
  EXPECT_TRUE(m.get_bool("a").value());
  EXPECT_EQ(keys_of(m.entries_for("a")), (std::vector<std::string>{"a", "a"}));

  auto missing = m.get("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "file not found: metadata key");
  EXPECT_NE(missing.error().inner.get_if<es::FileNotFound>(), nullptr);

  auto unknown = m.get_typed("b");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown metadata value type");
  EXPECT_EQ(m.get_typed("a").value().second, MetadataValueKind::Boolean);
}

TEST(MetadataBlock, RemoveTakesEveryDuplicateAndKeepsTheHeader) {
  Metadata m = Block().entry("a", {1}, 2).entry("b", {2}, 2).entry("a", {3}, 2).entry("c", {4}, 2).metadata();
  EXPECT_TRUE(m.remove("a"));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), Block().entry("b", {2}, 2).entry("c", {4}, 2).bytes);
  EXPECT_FALSE(m.remove("a"));
  EXPECT_TRUE(m.remove("b"));
  EXPECT_TRUE(m.remove("c"));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), kHeader);
  EXPECT_FALSE(m.remove("c"));

  Metadata empty;
  EXPECT_FALSE(empty.remove("a"));
  EXPECT_EQ(empty.size(), 0u);
}

TEST(MetadataBlock, TypedGettersCheckLengthNotTag) {
  Metadata m = Block()
                   .entry("id", Bytes(16, 5), 255)
                   .entry("short-id", Bytes(15, 5), 3)
                   .entry("hash", Bytes(32, 6), 4)
                   .entry("n", {1, 2, 0, 0, 0, 0, 0, 0}, 5)
                   .entry("n7", Bytes(7, 0), 5)
                   .entry("text", {'h', 'i'}, 6)
                   .entry("bad-text", {0xFF, 0xFE}, 6)
                   .metadata();
  EXPECT_EQ(m.get_id("id").value(), filled<16>(5));
  EXPECT_EQ(m.get_hash("hash").value()[31], 6);
  EXPECT_EQ(m.get_u64("n").value(), 0x0201u);
  EXPECT_EQ(m.get_text("text").value(), "hi");
  EXPECT_EQ(message_of(m.get_id("short-id")), "metadata type mismatch");
  EXPECT_EQ(message_of(m.get_u64("n7")), "metadata type mismatch");
  EXPECT_EQ(message_of(m.get_text("bad-text")), "metadata type mismatch");
  EXPECT_EQ(message_of(m.get_bool("text")), "metadata type mismatch");
}

TEST(MetadataBlock, RetainInheritedDropsRevisionKeys) {
  struct Case {
    const char* name;
    Block block;
    std::optional<std::vector<std::string>> keep;
    std::size_t removed;
    Bytes after;
  } cases[] = {
      {"message and timestamp only", Block().entry("message", {'m'}, 6).entry("timestamp", Bytes(8, 1), 5),
       std::nullopt, 2, {}},
      {"kept by the list but still removed", Block().entry("message", {'m'}, 6).entry("timestamp", Bytes(8, 1), 5),
       std::vector<std::string>{"message"}, 2, {}},
      {"own key survives", Block().entry("branch", Bytes(16, 0), 3).entry("ticket", {'t'}, 6), std::nullopt, 1,
       Block().entry("ticket", {'t'}, 6).bytes},
      {"keep list filters other keys",
       Block().entry("ticket", {'t'}, 6).entry("owner", {'o'}, 6).entry("fast-forward-merge", {1}, 2),
       std::vector<std::string>{"owner"}, 2, Block().entry("owner", {'o'}, 6).bytes},
      {"non UTF-8 key", Block().entry("\xFF", {1}, 2).entry("ok", {1}, 2), std::nullopt, 1,
       Block().entry("ok", {1}, 2).bytes},
      {"nothing to remove", Block().entry("ok", {1}, 2), std::nullopt, 0, Block().entry("ok", {1}, 2).bytes},
      {"header only becomes empty", Block(), std::nullopt, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = c.block.metadata();
    EXPECT_EQ(m.retain_inherited(c.keep), c.removed);
    EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), c.after);
  }
}

TEST(MetadataBlock, ParseValueTextForms) {
  const std::string hash64(64, 'a');
  const std::string ctx32 = "0123456789ABCDEF0123456789abcdef";
  const Bytes ctx_bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  Bytes address(32, 0xAA);
  address.insert(address.end(), ctx_bytes.begin(), ctx_bytes.end());
  struct Case {
    std::string text;
    MetadataValueKind kind;
    std::optional<Bytes> value;  // none: refused
  } cases[] = {
      {"YES", MetadataValueKind::Boolean, Bytes{1}},
      {"oN", MetadataValueKind::Boolean, Bytes{1}},
      {"1", MetadataValueKind::Boolean, Bytes{1}},
      {"False", MetadataValueKind::Boolean, Bytes{0}},
      {"off", MetadataValueKind::Boolean, Bytes{0}},
      {"no", MetadataValueKind::Boolean, Bytes{0}},
      {"0", MetadataValueKind::Boolean, Bytes{0}},
      {" yes", MetadataValueKind::Boolean, std::nullopt},
      {"2", MetadataValueKind::Boolean, std::nullopt},
      {"+5", MetadataValueKind::Numeric, Bytes{5, 0, 0, 0, 0, 0, 0, 0}},
      {"18446744073709551615", MetadataValueKind::Numeric, Bytes(8, 0xFF)},
      {"18446744073709551616", MetadataValueKind::Numeric, std::nullopt},
      {"-0", MetadataValueKind::Numeric, std::nullopt},
      {"+", MetadataValueKind::Numeric, std::nullopt},
      {"", MetadataValueKind::Numeric, std::nullopt},
      {"1 ", MetadataValueKind::Numeric, std::nullopt},
      {ctx32, MetadataValueKind::Context, ctx_bytes},
      {ctx32 + "0", MetadataValueKind::Context, std::nullopt},
      {hash64, MetadataValueKind::Hash, Bytes(32, 0xAA)},
      {hash64.substr(1) + "g", MetadataValueKind::Hash, std::nullopt},
      {hash64 + "-" + ctx32, MetadataValueKind::Address, address},
      {hash64 + "-" + ctx32 + "-", MetadataValueKind::Address, std::nullopt},
      {hash64, MetadataValueKind::Address, std::nullopt},
      {"text", MetadataValueKind::String, Bytes{'t', 'e', 'x', 't'}},
      {"", MetadataValueKind::Binary, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = md::parse_value(c.text, c.kind);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), fmt::format("invalid {} value", md::kind_name(c.kind)));
    }
  }
}

TEST(MetadataBlock, EmptinessAndMissingText) {
  struct Case {
    const char* name;
    Bytes block;
    bool empty;
  } cases[] = {
      {"no bytes", {}, true},
      {"header", kHeader, true},
      {"19 bytes", Block().raw(Bytes(11, 0)).bytes, true},
      {"unknown tag only", Block().entry("a", {1}, 7).bytes, true},
      {"binary", Block().entry("a", {1}, 255).bytes, false},
      {"overrun after unknown tag", Block().entry("a", {1}, 7).raw({1, 0, 0, 0, 9, 0, 0, 0, 6, 0, 0, 0}).bytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(md::is_empty(c.block), c.empty);
  }

  Metadata m = Block()
                   .entry("empty", {}, 6)
                   .entry("x", {'x'}, 6)
                   .entry("n", Bytes(8, 0), 5)
                   .entry("bad", {0xFF}, 6)
                   .entry("odd", {1}, 9)
                   .metadata();
  EXPECT_TRUE(md::lacks_text(m, "empty"));
  EXPECT_TRUE(md::lacks_text(m, "missing"));
  EXPECT_TRUE(md::lacks_text(m, "odd"));
  EXPECT_FALSE(md::lacks_text(m, "x"));
  EXPECT_FALSE(md::lacks_text(m, "n"));
  EXPECT_FALSE(md::lacks_text(m, "bad"));
}

TEST(MetadataBlock, ListingSkipsWhatCannotBeReported) {
  Metadata m = Block()
                   .entry("a", Bytes(48, 1), 1)
                   .entry("short-address", Bytes(47, 1), 1)
                   .entry("zero-address", Bytes(48, 0), 1)
                   .entry("unknown", {1}, 8)
                   .entry("\xC3", {1}, 2)
                   .entry("bad-string", {0xFF}, 6)
                   .entry("flag", {1}, 2)
                   .metadata();
  EXPECT_EQ(keys_of(m.entries()), (std::vector<std::string>{"a", "zero-address", "flag"}));
  EXPECT_EQ(m.addresses().size(), 2u);
  std::uint64_t errors = 0;
  auto content = m.content_addresses(errors);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].hash[0], 1);
  EXPECT_EQ(errors, 1u);

  md::Hash own{};
  own[0] = 9;
  auto blobs = md::blob_addresses(m, own);
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs[0].hash, own);
  EXPECT_EQ(blobs[0].context, (md::Id{}));
}

TEST(MetadataBlock, RevisionFields) {
  Metadata m = Block()
                   .entry("message", {0xFF, 0xFE}, 6)
                   .entry("timestamp", Bytes(4, 1), 5)
                   .entry("branch", Bytes(16, 3), 3)
                   .entry("created-by", {'a'}, 6)
                   .entry("created-by", {'b'}, 6)
                   .entry("committed-by", {0xFF}, 6)
                   .entry("reverted-from", Bytes(31, 1), 4)
                   .entry("cherry-picked-from", Bytes(32, 2), 4)
                   .entry("merged-by", {'m'}, 200)
                   .metadata();
  auto f = md::decode_revision_fields(m);
  EXPECT_EQ(f.message, "<binary>");
  EXPECT_EQ(f.timestamp, 0u);
  EXPECT_EQ(f.branch, filled<16>(3));
  EXPECT_EQ(f.created_by, "b");
  EXPECT_EQ(f.committed_by, std::nullopt);
  EXPECT_EQ(f.reverted_from, md::Hash{});
  EXPECT_EQ(f.cherry_picked_from[31], 2);
  EXPECT_EQ(f.merged_by, std::nullopt);
}

TEST(MetadataBlock, BranchFields) {
  Bytes stack(48 * 2 + 10, 0);
  stack[0] = 1;
  stack[32] = 2;
  stack[48] = 3;
  Metadata m = Block()
                   .entry("name", {'m', 0xFF}, 6)
                   .entry("created", Bytes(7, 1), 5)
                   .entry("stack", stack, 255)
                   .entry("parent", Bytes(10, 4), 3)
                   .entry("branch-point", Bytes(40, 5), 4)
                   .entry("category", {'c'}, 99)
                   .metadata();
  md::BranchMetadataFields f;
  f.created = 77;
  f.category = "kept";
  md::decode_branch_fields(m.bytes(), f);
  EXPECT_EQ(f.name, "m\xEF\xBF\xBD");
  EXPECT_EQ(f.created, 0u);
  ASSERT_EQ(f.stack.size(), 2u);
  EXPECT_EQ(f.stack[0].branch_point[0], 1);
  EXPECT_EQ(f.stack[0].parent[0], 2);
  EXPECT_EQ(f.stack[1].branch_point[0], 3);
  EXPECT_EQ(f.parent, md::Id{});
  EXPECT_EQ(f.branch_point, filled<32>(5));
  EXPECT_EQ(f.category, "kept");
}

TEST(MetadataBlock, ReservedAndClearableKeys) {
  EXPECT_FALSE(md::is_reserved_repository_key_for_set("description"));
  EXPECT_TRUE(md::is_reserved_repository_key_for_clear("description"));
  EXPECT_FALSE(md::is_reserved_branch_key_for_set("protect"));
  EXPECT_TRUE(md::is_reserved_branch_key_for_clear("protect"));
  EXPECT_TRUE(md::is_reserved_branch_key_for_set("branch-point"));

  Bytes block = Block()
                    .entry("name", {'n'}, 6)
                    .entry("description", {'d'}, 6)
                    .entry("protect", {1}, 2)
                    .entry("ticket", {'t'}, 6)
                    .entry("odd", {1}, 9)
                    .raw({1, 0, 0, 0, 50, 0, 0, 0, 6, 0, 0, 0, 'z'})
                    .bytes;
  std::vector<std::string> repo_keys{"before"};
  md::clearable_repository_keys(block, repo_keys);
  EXPECT_EQ(repo_keys, (std::vector<std::string>{"before", "protect", "ticket"}));
  std::vector<std::string> branch_keys;
  md::clearable_branch_keys(block, branch_keys);
  EXPECT_EQ(branch_keys, (std::vector<std::string>{"description", "ticket"}));

  auto empty = md::check_key_not_empty(0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid arguments: metadata key cannot be empty");
  EXPECT_TRUE(md::check_key_not_empty(1));
}

TEST(MetadataBlock, HostKeyLists) {
  using K = md::KeyText;
  struct Case {
    const char* name;
    std::vector<K> texts;
    bool all;
    std::vector<std::string> keys;
  } cases[] = {
      {"star second", {{"a", 1}, {"*", 1}, {"b", 1}}, true, {}},
      {"empty first", {{"", 0}, {"key", 3}}, false, {"", "key"}},
      {"null with length ends", {{"a", 1}, {nullptr, 4}, {"b", 1}}, false, {"a"}},
      {"null without length is empty", {{nullptr, 0}}, false, {""}},
      {"star inside a longer text", {{"**", 2}}, false, {"**"}},
      {"none", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = md::metadata_keys_or_all(c.texts);
    EXPECT_EQ(r.all, c.all);
    EXPECT_EQ(r.keys, c.keys);
  }
}

TEST(MetadataBlock, MetadataKeys) {
  md::Id id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  struct Case {
    const char* name;
    md::MetadataKey key;
    std::string hashed;
    std::uint32_t kind;
  } cases[] = {
      {"repository metadata", md::MetadataKey::repository_metadata(id), "yozrepository-metadata" + hex, 4},
      {"id by name", md::MetadataKey::from_text("yoz", "id", "main"), "yozidmain", 5},
      {"other category", md::MetadataKey::make("yoz", "branch-metadata", id), "yozbranch-metadata" + hex, 0},
      {"plain", md::MetadataKey::plain("yoz", "id", id), "yozid" + hex, 0},
      {"instance", md::MetadataKey::instance("yoz", id), "yozinstance-metadata" + hex, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.key, brel_storage::hash::blake3(c.hashed));
    EXPECT_EQ(c.key.kind, c.kind);
  }
}

TEST(CommitTasks, FirstFailureWins) {
  using R = es::Result<void, es::CommitError>;
  using brel_base::runtime::JoinError;
  using brel_base::runtime::JoinResult;
  std::optional<es::Traced<es::CommitError>> slot;
  brel_revision::commit::keep_first_error<es::CommitError>(JoinResult<R>(R{}), slot);
  EXPECT_FALSE(slot);
  brel_revision::commit::keep_first_error<es::CommitError>(
      JoinResult<R>(R(es::fail<es::CommitError>(es::NothingStaged{}))), slot);
  brel_revision::commit::keep_first_error<es::CommitError>(
      JoinResult<R>(R(es::fail<es::CommitError>(es::Conflict{"x"}))), slot);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->code(), es::NothingStaged::code);

  std::optional<es::Traced<es::CommitError>> cancelled;
  brel_revision::commit::keep_first_error<es::CommitError>(
      JoinResult<R>(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}, {}})), cancelled);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->code(), -1);
  EXPECT_EQ(cancelled->trace.newest_message()->view(), "Recursion task failed");
}

}  // namespace

}  // namespace metadata_block_test_cases
