// Metadata blocks in the immutable store: writing and reading by hash, the size limit on
// both ways, repository metadata records, and binary values taken from files.
#include "brel-storage/tests/read_test_util.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include <gmock/gmock.h>

#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/metadata.h"
#include "brel-revision/repository/metadata_change.h"

namespace metadata_store_test_cases {

namespace {

using namespace read_test;
namespace im = brel_revision::immutable;
namespace md = brel_revision::metadata;
namespace rp = brel_revision::repository;
namespace mc = brel_revision::repository::metadata_change;
using brel_base::test_support::TempDir;
using md::Metadata;

const Partition kPartition = {4, 4, 4};

struct Fixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();

  im::RepositoryRef repository() {
    auto r = std::make_shared<im::Repository>(store, kPartition);
    r->retry_sleep = no_sleep();
    return r;
  }

  // Puts raw bytes in the store as one blob and returns their hash.
  md::Hash put_blob(std::span<const std::uint8_t> bytes) {
    auto written = run(im::write_content(im::WriteOptions{}, repository(), Bytes::copy_of(bytes), {}));
    EXPECT_TRUE(written);
    return written->address.hash;
  }
};

template <class T, class E>
std::string newest_frame(const brel_error_set::Result<T, E>& r) {
  auto* m = r.error().trace.newest_message();
  return m == nullptr ? std::string() : std::string(m->view());
}

// A block of exactly `size` bytes: one binary entry filling it.
Metadata block_of_size(std::size_t size) {
  Metadata m;
  const std::string key = "blob";
  std::vector<std::uint8_t> value(size - 8 - 12 - key.size(), 0x5A);
  EXPECT_TRUE(m.set_binary(key, value));
  EXPECT_EQ(m.size(), size);
  return m;
}

TEST(MetadataStore, EmptyBlockIsTheZeroHashAndStoresNothing) {
  Fixture f;
  auto hash = run(md::write_metadata(f.repository(), Metadata()));
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, md::Hash{});
  EXPECT_EQ(f.store->store_count(), 0u);

  auto none = run(md::find_revision_metadata(f.repository(), md::Hash{}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(MetadataStore, LimitHoldsOnWriteAndBlocksUpToItRoundTrip) {
  Fixture f;
  Metadata largest = block_of_size(md::kMetadataLimit);
  auto hash = run(md::write_metadata(f.repository(), largest));
  ASSERT_TRUE(hash) << hash.error().to_string();
  auto again = run(md::write_metadata(f.repository(), largest));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hash);

  auto back = run(md::read_metadata(f.repository(), *hash));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, largest);

  // One byte more cannot be built by one entry; a second entry takes the block over.
  Metadata over = block_of_size(md::kMetadataLimit - 12);
  ASSERT_TRUE(over.set_binary("x", {}));
  ASSERT_EQ(over.size(), md::kMetadataLimit + 1);
  const std::size_t stores = f.store->store_count();
  auto refused = run(md::write_metadata(f.repository(), over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Oversized: metadata size 1048577 exceeds 1048576 byte limit; store large values as separate blobs and "
            "reference them via hash");
  EXPECT_EQ(f.store->store_count(), stores);
}

TEST(MetadataStore, ReadChecksWhatTheStoreHolds) {
  Fixture f;
  const std::vector<std::uint8_t> header = {0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0};
  std::vector<std::uint8_t> too_large(md::kMetadataLimit + 1, 0);
  std::copy(header.begin(), header.end(), too_large.begin());
  md::Hash missing{};
  missing[0] = 1;

  struct Case {
    const char* name;
    md::Hash hash;
    const char* frame;    // newest frame of a failure; null: no frame expected
    const char* message;  // display text of a failure; null: success
  } cases[] = {
      {"header only", f.put_blob(header), nullptr, nullptr},
      {"seven bytes", f.put_blob(std::span(header).first(7)), nullptr, "bad metadata header"},
      {"larger than the limit", f.put_blob(too_large), "reading metadata", nullptr},
      {"no such blob", missing, "reading metadata", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(md::read_metadata(f.repository(), c.hash));
    if (c.frame == nullptr && c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), 8u);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().to_string(), c.message);
    }
    if (c.frame != nullptr) {
      EXPECT_EQ(newest_frame(r), c.frame);
    }
  }
}

TEST(MetadataStore, RevisionMetadataByHash) {
  Fixture f;
  Metadata m;
  ASSERT_TRUE(m.set_text("message", "first"));
  auto hash = run(md::write_metadata(f.repository(), m));
  ASSERT_TRUE(hash);
  auto found = run(md::find_revision_metadata(f.repository(), *hash));
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->get_text("message").value(), "first");

  md::Hash missing{};
  missing[5] = 5;
  auto failed = run(md::find_revision_metadata(f.repository(), missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(newest_frame(failed), "deserializing metadata");
}

rp::RepositoryMetadata sample_record() {
  rp::RepositoryMetadata r;
  r.name = "games";
  r.description = "";
  r.default_branch = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  r.default_branch_name = "main";
  r.creator = "kim";
  r.created = 1'700'000'000;
  return r;
}

TEST(RepositoryMetadata, SixKeysReadBack) {
  Fixture f;
  auto block = rp::encode_repository_metadata(sample_record());
  ASSERT_TRUE(block);
  std::vector<std::string> keys;
  for (const auto& e : block->entries()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "default-branch", "default-branch-name",
                                            "creator", "created"}));
  auto hash = run(md::write_metadata(f.repository(), *block));
  ASSERT_TRUE(hash);
  auto read = run(rp::read_repository_metadata(f.repository(), *hash));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, sample_record());
}

TEST(RepositoryMetadata, MissingOrMalformedEntryFailsTheDecode) {
  struct Case {
    const char* name;
    const char* key;
    std::vector<std::uint8_t> value;  // empty with remove: the key is removed
    bool remove;
  } cases[] = {
      {"no creator", "creator", {}, true},
      {"no created", "created", {}, true},
      {"default branch of 15 bytes", "default-branch", std::vector<std::uint8_t>(15, 1), false},
      {"default branch of 17 bytes", "default-branch", std::vector<std::uint8_t>(17, 1), false},
      {"name not UTF-8", "name", {0xFF}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata block = rp::encode_repository_metadata(sample_record()).value();
    if (c.remove) {
      ASSERT_TRUE(block.remove(c.key));
    } else {
      ASSERT_TRUE(block.set_binary(c.key, c.value));
    }
    auto r = rp::decode_repository_metadata(block);
    ASSERT_FALSE(r);
    EXPECT_EQ(newest_frame(r), "Failed to deserialize repository metadata");
  }
}

TEST(RepositoryMetadata, NoBlockIsRepositoryNotFound) {
  Fixture f;
  md::Hash missing{};
  missing[1] = 1;
  auto r = run(rp::read_repository_metadata(f.repository(), missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(newest_frame(r), "Repository not found");
  EXPECT_NE(r.error().inner.get_if<brel_error_set::AddressNotFound>(), nullptr);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Binary values given as file names, through the metadata set's own step: the name is
// resolved against the call's working directory, and only regular files are read.
std::vector<mc::Assignment> binary_values(const std::vector<std::pair<std::string, std::string>>& named) {
  std::vector<mc::Assignment> out;
  for (const auto& [key, name] : named) {
    mc::Assignment a;
    a.key = key;
    a.text = name;
    a.value.assign(name.begin(), name.end());
    a.format = 255;
    out.push_back(std::move(a));
  }
  return out;
}

std::string stored_text(Fixture& f, const Metadata& block, std::string_view key) {
  auto typed = block.get_typed(key);
  if (!typed || typed->second != md::MetadataValueKind::Address) return "<no address>";
  im::Address address;
  std::memcpy(address.hash.data(), typed->first.data(), 32);
  std::memcpy(address.context.data(), typed->first.data() + 32, 16);
  auto content = run(im::read_data(f.repository(), address, std::nullopt, std::nullopt, im::ReadOptions::standard()));
  if (!content) return "<unreadable>";
  return std::string(reinterpret_cast<const char*>(content->data()), content->size());
}

TEST(MetadataFileValue, RelativeNamesUseTheCallsWorkingDirectory) {
  Fixture f;
  TempDir tree("metadata-tree");
  TempDir other_dir("metadata-other");
  std::filesystem::create_directories(tree / "call");
  write_text(tree / "call" / "payload.bin", "from the call's folder");
  write_text(other_dir / "payload.bin", "from elsewhere");
  // The process works in another folder than the call.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(other_dir.path());

  Metadata block;
  auto applied = run(mc::apply(f.repository(), tree.path().string(), (tree / "call").string(), block,
                               binary_values({{"relative", "payload.bin"},
                                              {"absolute", (tree / "call" / "payload.bin").string()},
                                              {"outside", (other_dir / "payload.bin").string()}})));
  // A relative name that leaves the working tree is refused.
  Metadata refused;
  auto leaving = run(mc::apply(f.repository(), tree.path().string(), (tree / "call").string(), refused,
                               binary_values({{"up", "../../" + other_dir.path().filename().string() + "/payload.bin"}})));
  std::filesystem::current_path(previous);

  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(stored_text(f, block, "relative"), "from the call's folder");
  EXPECT_EQ(stored_text(f, block, "absolute"), "from the call's folder");
  EXPECT_EQ(stored_text(f, block, "outside"), "from elsewhere");
  ASSERT_FALSE(leaving);
  EXPECT_EQ(newest_frame(leaving), "resolving binary metadata path");
}

TEST(MetadataFileValue, OnlyRegularFilesAreRead) {
  Fixture f;
  TempDir dir("metadata-file");
  write_text(dir / "target", "content");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  // A pipe without a writer would hold a blocking open forever: it fails at once instead.
  for (const char* name : {"missing", "folder", "link", "pipe"}) {
    SCOPED_TRACE(name);
    Metadata block;
    auto r = run(mc::apply(f.repository(), dir.path().string(), dir.path().string(), block, binary_values({{"k", name}})));
    ASSERT_FALSE(r);
    EXPECT_EQ(newest_frame(r), "reading binary metadata file");
    EXPECT_EQ(block.entries().size(), 0u);
  }
  EXPECT_EQ(f.store->store_count(), 0u);
}

TEST(MetadataFileValue, FilesBecomeAddressesBesideTypedValues) {
  Fixture f;
  TempDir dir("metadata-set");
  write_text(dir / "notes.txt", "notes");
  std::vector<mc::Assignment> assignments = binary_values({{"file", "notes.txt"}});
  mc::Assignment flag;
  flag.key = "flag";
  flag.text = "1";
  flag.value = {1};
  flag.format = 2;
  assignments.push_back(flag);
  Metadata block;
  auto r = run(mc::apply(f.repository(), dir.path().string(), dir.path().string(), block, std::move(assignments)));
  ASSERT_TRUE(r) << r.error().to_string();
  auto typed = block.get_typed("file");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->second, md::MetadataValueKind::Address);
  EXPECT_EQ(block.addresses().size(), 1u);
  EXPECT_TRUE(block.get_bool("flag").value());
  EXPECT_EQ(stored_text(f, block, "file"), "notes");

  // Without a working tree a relative name cannot be placed.
  Metadata none;
  auto without = run(mc::apply(f.repository(), std::nullopt, dir.path().string(), none, binary_values({{"file", "notes.txt"}})));
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().to_string().find("repository context has no working-tree path"), std::string::npos)
      << without.error().to_string();
}

}  // namespace

}  // namespace metadata_store_test_cases
