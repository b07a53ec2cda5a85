// The upgrade of a mutable store in the initial layout: wherever it stops, the store is
// either untouched legacy or complete enough to finish without converting again, and
// "version" says typed only once every converted file is in place.
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-io/testing/fault_fs.h"
#include "brel-revision/repository/upgrade.h"

namespace repository_upgrade_test_cases {

namespace {

namespace rp = brel_revision::repository;
namespace up = brel_revision::repository::upgrade;
namespace es = brel_error_set;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_io::testing::FaultFs;
using brel_io::testing::FsCall;

const std::map<std::string, std::string> kLegacy = {
    {"index/00/index_00", "legacy bucket 0"},
    {"index/01/index_00", "legacy bucket 1"},
};
const std::map<std::string, std::string> kTyped = {
    {"index/00/index_00", "typed bucket 0"},
    {"index/01/index_00", "typed bucket 1"},
    {"index/01/index_05", "typed bucket 1, sub-bucket 5"},
};

// Converts buckets 0 and 1 into kTyped; fails at `fail_at` when set.
class FakeConverter final : public up::LegacyConverter {
 public:
  explicit FakeConverter(int fail_at = -1) : fail_at_(fail_at) {}
  asio::awaitable<rp::ApiResult<std::vector<up::ConvertedFile>>> convert_bucket(std::filesystem::path,
                                                                              std::uint8_t index) override {
    ++calls;
    if (index == fail_at_) co_return es::fail_message("conversion failed");
    std::vector<up::ConvertedFile> files;
    const std::string prefix = fmt::format("index/{:02x}/", index);
    for (const auto& [path, text] : kTyped) {
      if (!path.starts_with(prefix)) continue;
      const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
      files.push_back({path, std::vector<std::byte>(bytes, bytes + text.size())});
    }
    co_return files;
  }
  int calls = 0;

 private:
  int fail_at_;
};

void make_legacy_store(const std::filesystem::path& store) {
  for (const auto& [path, text] : kLegacy) write_text(store / path, text);
  write_text(store / "version", std::string("\x01\x00\x00\x00", 4));
}

std::string version_of(const std::filesystem::path& store) { return read_text(store / "version"); }

void expect_files(const std::filesystem::path& store, const std::map<std::string, std::string>& files,
                  const std::string& label) {
  for (const auto& [path, text] : files) EXPECT_EQ(read_text(store / path), text) << label << ": " << path;
}

void expect_complete(const std::filesystem::path& store, const std::string& label) {
  EXPECT_EQ(version_of(store), std::string("\x02\x00\x00\x00", 4)) << label;
  expect_files(store, kTyped, label);
  EXPECT_FALSE(std::filesystem::exists(store / "upgrade")) << label;
  EXPECT_FALSE(std::filesystem::exists(store / "upgrade.ready")) << label;
}

TEST(RepositoryUpgrade, AFailedConversionLeavesTheLegacyStoreAndTheNextOneCompletes) {
  TempDir dir;
  const auto store = dir.path() / "mutable";
  make_legacy_store(store);
  auto failing = std::make_shared<FakeConverter>(7);
  auto failed = run(up::upgrade_store(store, failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(version_of(store), std::string("\x01\x00\x00\x00", 4));
  expect_files(store, kLegacy, "after the failed conversion");

  auto converter = std::make_shared<FakeConverter>();
  ASSERT_TRUE(run(up::upgrade_store(store, converter)));
  expect_complete(store, "after the second upgrade");
  EXPECT_EQ(converter->calls, 256);

  // Without anything staged, no converter means no upgrade.
  TempDir other;
  make_legacy_store(other.path() / "mutable");
  auto refused = run(up::upgrade_store(other.path() / "mutable", nullptr));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), testing::HasSubstr("Mutable store upgrade requires a remote connection"));
}

// The process stops at every changing file-system call in turn. Afterwards either the
// legacy files are untouched and "version" still says 1, or the conversion is staged
// complete; the next upgrade then finishes, without the converter in the second case.
TEST(RepositoryUpgrade, StoppedAtEveryStepTheNextUpgradeFinishes) {
  bool completed_without_fault = false;
  for (std::uint64_t n = 1; n < 400 && !completed_without_fault; ++n) {
    const std::string label = fmt::format("stopped at changing call {}", n);
    TempDir dir;
    const auto store = dir.path() / "mutable";
    make_legacy_store(store);
    auto fault = std::make_shared<FaultFs>();
    fault->stop_at_call_of({FsCall::Open, FsCall::Write, FsCall::Sync, FsCall::Rename, FsCall::Remove,
                            FsCall::CreateDir, FsCall::SyncDir},
                           n);
    auto outcome = run(up::upgrade_store(store, std::make_shared<FakeConverter>(), fault));
    if (!fault->fault_hit()) {
      ASSERT_TRUE(outcome) << label;
      expect_complete(store, label);
      completed_without_fault = true;
      continue;
    }
    const bool staged = std::filesystem::exists(store / "upgrade.ready");
    const bool typed = version_of(store) == std::string("\x02\x00\x00\x00", 4);
    if (typed) {
      // The store is typed now and no open upgrades it again; what the clean-up did not
      // reach is left over, harmless.
      expect_files(store, kTyped, label);
      continue;
    }
    if (!staged) expect_files(store, kLegacy, label);

    auto converter = std::make_shared<FakeConverter>();
    ASSERT_TRUE(run(up::upgrade_store(store, staged ? nullptr : converter))) << label;
    expect_complete(store, label);
  }
  EXPECT_TRUE(completed_without_fault);
}

}  // namespace

}  // namespace repository_upgrade_test_cases
