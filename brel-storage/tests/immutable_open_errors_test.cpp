// Read failures while the immutable store looks at what is on disk: only a file or
// directory that is not there may count as absent; any other failure fails the step, since
// taking it as "nothing there" would decide the layout or the pack file numbers from half
// the index.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "brel-io/testing/fault_fs.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/immutable_store.h"
#include "local_store_test_util.h"

namespace immutable_open_errors_test_cases {

using namespace brel_storage;
namespace fan_out = brel_storage::local::fan_out;
using brel_io::testing::FaultFs;
using brel_io::testing::FsCall;
using local_store_test::addr;
using local_store_test::part;
using local_store_test::read_file;
using local_store_test::run;
using local_store_test::TempDir;
using local_store_test::u32s;
using local_store_test::write_file;

namespace {

namespace stdfs = std::filesystem;

// One failure: the first call of `call` on a path named `name`, once a listing of a
// directory named `after` was seen (the start of the scan under test).
struct Fault {
  FsCall call;
  const char* name;
  int error = EIO;
};

std::string fault_name(const Fault& f) {
  return fmt::format("{} {} ({})", brel_io::testing::fs_call_name(f.call), f.name, f.error == EIO ? "EIO" : "ENOENT");
}

// Arms `fault` on `fs`; the returned flag tells whether it took place.
std::shared_ptr<bool> arm(FaultFs& fs, const char* after, const Fault& fault) {
  auto hit = std::make_shared<bool>(false);
  auto started = std::make_shared<bool>(false);
  fs.set_hook([=](FsCall call, const stdfs::path& path) -> std::optional<brel_io::IoError> {
    if (call == FsCall::List && path.filename() == after) *started = true;
    if (!*started || *hit || call != fault.call || path.filename() != fault.name) return std::nullopt;
    *hit = true;
    return brel_io::IoError::os(fault.error);
  });
  return hit;
}

}  // namespace

// A store whose index has no level marker is told apart from an older one by the versions
// of its bucket files; a scan that cannot read one must not decide.
TEST(ImmutableOpenErrors, LayoutScanThatCannotReadFailsTheOpen) {
  const Fault cases[] = {
      {FsCall::List, "index"},   {FsCall::Metadata, "10"},  {FsCall::List, "10"},
      {FsCall::Metadata, "index_00"}, {FsCall::Open, "index_00"}, {FsCall::Read, "index_00"},
      {FsCall::Open, "index_00", ENOENT},  // gone between the listing and the open: absent
  };
  for (const Fault& c : cases) {
    SCOPED_TRACE(fault_name(c));
    TempDir dir;
    // A group without a level marker whose bucket file has header version 3.
    write_file(fan_out::bucket_path(dir.path() / "immutable", 0x10, 0), u32s({3, 0, 0, 0}));
    auto fs = std::make_shared<FaultFs>();
    auto hit = arm(*fs, "index", c);
    local::StoreSettings settings;
    settings.file_system = fs;
    auto opened = run(local::LocalImmutableStore::open(dir.path(), settings));
    EXPECT_TRUE(*hit);
    if (c.error == ENOENT) {
      EXPECT_TRUE(opened) << opened.error().to_string();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().to_string().find("Failed to read index directory"), std::string::npos)
        << opened.error().to_string();
  }
}

// Pack file numbers with a gap are bounded by the highest number the group's buckets refer
// to. A bucket that cannot be read must fail the opening of the pack store: bounded too low,
// the pack file it refers to would be left out, and a new one would take its number.
TEST(ImmutableOpenErrors, PackReferencesThatCannotBeReadFailTheOpeningOfThePackStore) {
  const Fault cases[] = {
      {FsCall::List, "10"}, {FsCall::Metadata, "index_00"}, {FsCall::Open, "index_00"},
      {FsCall::FileMetadata, "index_00"}, {FsCall::Read, "index_00"},
  };
  for (const Fault& c : cases) {
    SCOPED_TRACE(fault_name(c));
    TempDir dir;
    const auto root = dir.path() / "immutable";
    const Address a = addr(0x10, 0x20, 1);
    {
      auto s = run(local::LocalImmutableStore::open(dir.path(), local::StoreSettings{}));
      ASSERT_TRUE(s) << s.error().to_string();
      Bytes payload = Bytes::copy_of("payload");
      ASSERT_TRUE(run((*s)->put(part(1), a, Fragment{0, uint32_t(payload.size()), payload.size()}, payload, false)));
      ASSERT_TRUE(run((*s)->flush(true)));
    }
    // The payload moves to pack file 3, with no 1 or 2 left (as a compaction leaves it).
    const auto pack = fan_out::group_dir(root, 0x10) / "pack";
    stdfs::rename(pack / "1", pack / "3");
    const auto bucket = fan_out::bucket_path(root, 0x10, 0);
    auto bytes = read_file(bucket);
    ASSERT_EQ(bytes.size(), 16u + 100u);  // one entry: its index word, then its 96 bytes
    ASSERT_EQ(bytes[16 + 4 + 84], 1u);     // the entry's pack file
    bytes[16 + 4 + 84] = 3;
    write_file(bucket, bytes);

    auto fs = std::make_shared<FaultFs>();
    local::StoreSettings settings;
    settings.file_system = fs;
    auto s = run(local::LocalImmutableStore::open(dir.path(), settings));
    ASSERT_TRUE(s) << s.error().to_string();
    auto hit = arm(*fs, "pack", c);
    auto failed = run((*s)->get_fragment(part(1), a));
    ASSERT_TRUE(*hit);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().debug_string().find("Failed to read the pack file references"), std::string::npos)
        << failed.error().debug_string();
    // The failed opening took nothing: the next one sees pack file 3.
    auto got = run((*s)->get_fragment(part(1), a));
    ASSERT_TRUE(got) << got.error().debug_string();
    ASSERT_TRUE(got->payload);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->payload->data()), got->payload->size()), "payload");
    EXPECT_FALSE(stdfs::exists(pack / "1"));
  }
}

}  // namespace immutable_open_errors_test_cases
