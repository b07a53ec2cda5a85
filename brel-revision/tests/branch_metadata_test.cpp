// A branch's metadata block: filling a new one, completing an old one, the readers, finding
// the block locally or through the server, storing it, and the branch record built from it.
#include <gmock/gmock.h>

#include "branch_test_util.h"

namespace branch_metadata_test_cases {

namespace {

using namespace branch_test;
using md::Metadata;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> le64(std::uint64_t n) {
  std::vector<std::uint8_t> out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Every entry of the block in order: key, tag, value.
struct Entry {
  std::string key;
  std::uint32_t tag;
  std::vector<std::uint8_t> value;
  friend bool operator==(const Entry&, const Entry&) = default;
};
std::vector<Entry> entries_of(const Metadata& m) {
  std::vector<Entry> out;
  for (const auto& e : md::walk(m.bytes()))
    out.push_back({std::string(e.key), e.tag, std::vector<std::uint8_t>(e.value.begin(), e.value.end())});
  return out;
}

// A block with the given raw entries.
Metadata block(const std::vector<Entry>& entries) {
  Metadata m;
  for (const Entry& e : entries) EXPECT_TRUE(m.set_typed(e.key, e.value, e.tag));
  return m;
}

std::vector<std::uint8_t> stack_bytes(const std::vector<br::BranchStackEntry>& stack) {
  std::vector<std::uint8_t> out;
  for (const auto& e : stack) {
    out.insert(out.end(), e.branch_point.begin(), e.branch_point.end());
    out.insert(out.end(), e.parent.begin(), e.parent.end());
  }
  return out;
}

TEST(BranchMetadataBlock, PopulateWithoutStackWritesSixKeysInOrder) {
  Metadata m;
  ASSERT_TRUE(br::populate_metadata(m, kBranch, "main", "feature", "ada", 1234, {}));
  const std::vector<Entry> expected = {
      {"id", 255, std::vector<std::uint8_t>(kBranch.begin(), kBranch.end())},
      {"name", 6, bytes_of("main")},
      {"category", 6, bytes_of("feature")},
      {"creator", 6, bytes_of("ada")},
      {"created", 5, le64(1234)},
      {"protect", 2, {0}},
  };
  EXPECT_EQ(entries_of(m), expected);
}

TEST(BranchMetadataBlock, PopulateWithStackAddsTheOlderFormOfEntryZero) {
  const std::vector<br::BranchStackEntry> stack = {{hash_of(1), id_of(1)}, {hash_of(2), id_of(2)},
                                                   {hash_of(3), id_of(3)}};
  Metadata m;
  ASSERT_TRUE(br::populate_metadata(m, kBranch, "main", "", "", 0, stack));
  const auto entries = entries_of(m);
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[6], (Entry{"stack", 255, stack_bytes(stack)}));
  EXPECT_EQ(entries[6].value.size(), 144u);
  EXPECT_EQ(entries[7], (Entry{"parent", 3, std::vector<std::uint8_t>(stack[0].parent.begin(), stack[0].parent.end())}));
  EXPECT_EQ(entries[8], (Entry{"branch-point", 4,
                               std::vector<std::uint8_t>(stack[0].branch_point.begin(), stack[0].branch_point.end())}));
  EXPECT_EQ(br::read_stack(m), stack);
}

TEST(BranchMetadataBlock, PopulateStopsAtTheFirstFailingStep) {
  Metadata m;
  const std::string huge(md::kMetadataLimit, 'x');
  auto filled = br::populate_metadata(m, kBranch, "main", huge, "ada", 1, {});
  ASSERT_FALSE(filled);
  EXPECT_TRUE(filled.error().inner.is<es::Oversized>());
  EXPECT_EQ(newest_frame(filled), "Failed to populate branch category metadata");
  std::vector<std::string> keys;
  for (const auto& e : entries_of(m)) keys.push_back(e.key);
  EXPECT_THAT(keys, testing::ElementsAre("id", "name"));
}

TEST(BranchMetadataBlock, ReadStack) {
  const br::Id parent = id_of(7);
  const br::Hash point = hash_of(7);
  const std::vector<std::uint8_t> hundred(100, 0x11);
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::vector<br::BranchStackEntry> stack;
  };
  const br::BranchStackEntry ones{[] { br::Hash h; h.fill(0x11); return h; }(),
                                  [] { br::Id i; i.fill(0x11); return i; }()};
  const std::vector<Row> rows = {
      {"100 bytes of stack", {{"stack", 255, hundred}}, {ones, ones}},
      {"40 bytes of stack beside a parent",
       {{"stack", 255, std::vector<std::uint8_t>(40, 1)}, {"parent", 3, {parent.begin(), parent.end()}}},
       {}},
      {"parent and branch point", {{"parent", 3, {parent.begin(), parent.end()}}, {"branch-point", 4, {point.begin(), point.end()}}},
       {{point, parent}}},
      {"parent without branch point", {{"parent", 3, {parent.begin(), parent.end()}}}, {{br::Hash{}, parent}}},
      {"zero parent", {{"parent", 3, std::vector<std::uint8_t>(16, 0)}}, {}},
      {"parent of 17 bytes", {{"parent", 3, std::vector<std::uint8_t>(17, 1)}}, {}},
      {"nothing", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(br::read_stack(block(row.entries)), row.stack);
  }
}

TEST(BranchMetadataBlock, ReadCreatedOnlyFromEightBytes) {
  EXPECT_EQ(br::read_created(block({{"created", 5, le64(99)}})), 99u);
  EXPECT_EQ(br::read_created(block({{"created", 5, {1, 2, 3, 4}}})), 0u);
  EXPECT_EQ(br::read_created(block({})), 0u);
}

TEST(BranchMetadataBlock, TextReadersNameTheirKey) {
  const Metadata bad = block({{"category", 6, {0xFF, 0xFE}}});
  auto category = br::read_category(bad);
  ASSERT_FALSE(category);
  EXPECT_THAT(category.error().to_string(), testing::HasSubstr("metadata type mismatch"));
  EXPECT_EQ(newest_frame(category), "reading branch category from metadata");
  auto name = br::read_name(bad);
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().inner.is<es::FileNotFound>());
  EXPECT_EQ(newest_frame(name), "reading branch name from metadata");
  auto creator = br::read_creator(block({{"creator", 255, bytes_of("ada")}}));
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, "ada");
}

TEST(BranchMetadataBlock, PatchWritesOnlyWhatIsMissingOrUnreadable) {
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    bool wrote;
    std::string category;
    std::uint64_t created;
  };
  const std::vector<Row> rows = {
      {"complete", {{"category", 6, bytes_of("old")}, {"creator", 6, bytes_of("bob")}, {"created", 5, le64(5)}}, false,
       "old", 5},
      {"4-byte created", {{"category", 6, bytes_of("old")}, {"creator", 6, bytes_of("bob")}, {"created", 5, {1, 2, 3, 4}}},
       true, "old", 77},
      {"category not text", {{"category", 6, {0xFF}}, {"creator", 6, bytes_of("bob")}, {"created", 5, le64(5)}}, true,
       "new", 5},
      {"empty", {}, true, "new", 77},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Metadata m = block(row.entries);
    const Metadata before = m;
    auto patched = br::patch_metadata(m, "new", "ann", 77);
    ASSERT_TRUE(patched);
    EXPECT_EQ(*patched, row.wrote);
    if (!row.wrote) {
      EXPECT_EQ(m, before);
    }
    EXPECT_EQ(*br::read_category(m), row.category);
    EXPECT_EQ(br::read_created(m), row.created);
    EXPECT_TRUE(br::read_creator(m));
  }
}

TEST(BranchMetadataStore, EmptyBlockIsTheZeroHashAndLeavesNoRecord) {
  Fixture f;
  f.put(br::kMetadata, hash_of(1));
  auto hash = run(br::store_branch_metadata(f.repository(), kBranch, Metadata()));
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, br::Hash{});
  EXPECT_FALSE(f.record(br::kMetadata));
  EXPECT_EQ(f.content->store_count(), 0u);
}

TEST(BranchMetadataStore, StoredBlockReadsBackThroughTheRecord) {
  Fixture f;
  Metadata m;
  ASSERT_TRUE(br::populate_metadata(m, kBranch, "main", "c", "ada", 3, {}));
  auto hash = run(br::store_branch_metadata(f.repository(), kBranch, m));
  ASSERT_TRUE(hash);
  EXPECT_EQ(f.record(br::kMetadata)->value, *hash);
  EXPECT_EQ(f.record(br::kMetadata)->kind, 1u);
  auto back = run(br::fetch_branch_metadata(f.repository(), kBranch));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

TEST(BranchMetadataStore, ReadOnlyRepositoryKeepsTheWrittenBlockButNoRecord) {
  Fixture f;
  Metadata m;
  ASSERT_TRUE(br::populate_metadata(m, kBranch, "main", "c", "ada", 3, {}));
  auto hash = run(br::store_branch_metadata(f.repository(false), kBranch, m));
  ASSERT_FALSE(hash);
  EXPECT_TRUE(hash.error().inner.is<es::WriteRequired>());
  EXPECT_FALSE(f.record(br::kMetadata));
}

TEST(BranchMetadataStore, UnreadableBlockNamesTheStep) {
  Fixture f;
  f.put(br::kMetadata, hash_of(3));
  auto block = run(br::fetch_branch_metadata(f.repository(), kBranch));
  ASSERT_FALSE(block);
  EXPECT_EQ(newest_frame(block), "Failed to deserialize branch metadata");
}

TEST(BranchMetadataStore, ServerAnswersForAMissingRecordWithoutWritingIt) {
  Fixture f;
  Metadata m;
  ASSERT_TRUE(br::populate_metadata(m, kBranch, "main", "c", "ada", 3, {}));
  const br::Hash hash = *run(md::write_metadata(f.repository()->content, m));
  f.with_server()->by_id[kBranch] = br::BranchLookup{kBranch, br::Hash{}, hash, false, false};

  auto found = run(br::load_branch_metadata_hash(f.repository(), kBranch));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, hash);
  auto loaded = run(br::load_branch_metadata(f.repository(), kBranch));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, m);
  EXPECT_EQ(f.records->stores, 0);
}

TEST(BranchMetadataStore, RecordOfAnUnreadableBlockIsRepairedFromTheServer) {
  Fixture f;
  Metadata m;
  ASSERT_TRUE(br::populate_metadata(m, kBranch, "main", "c", "ada", 3, {}));
  const br::Hash hash = *run(md::write_metadata(f.repository()->content, m));
  f.put(br::kMetadata, hash_of(6));  // names a block the content store does not hold
  f.with_server()->by_id[kBranch] = br::BranchLookup{kBranch, br::Hash{}, hash, false, false};

  auto loaded = run(br::load_branch_metadata(f.repository(), kBranch));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, m);
  ASSERT_TRUE(f.record(br::kMetadata));
  EXPECT_EQ(f.record(br::kMetadata)->value, hash);

  // Later loads stay local.
  f.server->by_id.clear();
  EXPECT_TRUE(run(br::load_branch_metadata(f.repository(), kBranch)));
}

TEST(BranchMetadataStore, RepairWithoutWriteAccessFails) {
  Fixture f;
  f.put(br::kMetadata, hash_of(6));
  f.with_server()->by_id[kBranch] = br::BranchLookup{kBranch, br::Hash{}, hash_of(7), false, false};
  auto loaded = run(br::load_branch_metadata(f.repository(false), kBranch));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().inner.is<es::WriteRequired>());
  EXPECT_EQ(f.record(br::kMetadata)->value, hash_of(6));
}

TEST(BranchMetadataStore, ServerWithoutAHashLeavesTheLocalFailure) {
  Fixture f;
  f.with_server()->by_id[kBranch] = br::BranchLookup{kBranch, br::Hash{}, br::Hash{}, false, false};
  auto found = run(br::load_branch_metadata_hash(f.repository(), kBranch));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "branch not found: " + br::id_text(kBranch));

  Fixture none;
  auto missing = run(br::load_branch_metadata(none.repository(), kBranch));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().inner.is<es::BranchNotFound>());
}

TEST(BranchInfoFromBlock, FieldsStackAndHead) {
  const br::Id parent = id_of(5);
  const br::Hash point = hash_of(5);
  const std::vector<std::uint8_t> hundred(100, 0x22);
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::size_t stack;
    std::uint64_t created;
    std::string name_text;
  };
  const std::vector<Row> rows = {
      {"parent and branch point only",
       {{"parent", 3, {parent.begin(), parent.end()}}, {"branch-point", 4, {point.begin(), point.end()}}}, 1, 0, ""},
      {"stack wins over parent",
       {{"stack", 255, hundred}, {"parent", 3, {parent.begin(), parent.end()}}, {"created", 5, {1, 2, 3, 4}}}, 2, 0, ""},
      {"keys match whole",
       {{"name", 6, bytes_of("first")}, {"created", 5, le64(8)}, {"nam", 6, bytes_of("x")}}, 0, 8, "first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.put(br::kHead, hash_of(9));
    auto info = run(br::load_branch(f.repository(), kBranch, block(row.entries)));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->id, kBranch);
    EXPECT_EQ(info->latest, hash_of(9));
    EXPECT_EQ(info->stack.size(), row.stack);
    EXPECT_EQ(info->created, row.created);
    EXPECT_EQ(info->name, row.name_text);
  }
  // One entry {branch-point, parent} for the older form.
  Fixture f;
  f.put(br::kHead, hash_of(9));
  auto info = run(br::load_branch(
      f.repository(), kBranch,
      block({{"parent", 3, {parent.begin(), parent.end()}}, {"branch-point", 4, {point.begin(), point.end()}}})));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->stack, (std::vector<br::BranchStackEntry>{{point, parent}}));
}

TEST(BranchInfoFromBlock, RepeatedKeysAndInvalidText) {
  // Metadata::set_typed rewrites a key in place, so build a block with a repeated key by hand.
  std::vector<std::uint8_t> raw = {0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0};
  auto add = [&](std::string_view key, std::uint32_t tag, std::vector<std::uint8_t> value) {
    for (std::uint32_t n : {static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size()), tag})
      for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    raw.insert(raw.end(), key.begin(), key.end());
    raw.insert(raw.end(), value.begin(), value.end());
  };
  add("name", 6, bytes_of("first"));
  add("name", 6, {'b', 0xFF, 'd'});
  add("creator", 9, bytes_of("skipped"));  // an unknown tag is skipped
  auto m = Metadata::deserialize(raw);
  ASSERT_TRUE(m);
  Fixture f;
  f.put(br::kMetadata, hash_of(1));  // exists without a head
  auto info = run(br::load_branch(f.repository(), kBranch, *m));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->latest, br::Hash{});
  EXPECT_EQ(info->name, "b\xEF\xBF\xBD" "d");
  EXPECT_EQ(info->creator, "");
}

TEST(BranchInfoFromBlock, HeadFailureIsReturned) {
  Fixture f;
  auto info = run(br::load_branch(f.repository(), kBranch, Metadata()));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().inner.is<es::BranchNotFound>());
}

}  // namespace

}  // namespace branch_metadata_test_cases
