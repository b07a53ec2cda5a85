// The call's own copies of argument records.
#include "brel/call_delegation/owned_args.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace owned_args_test_cases {

namespace cd = brel::call_delegation;

namespace {
std::string str(const BrelText& t) { return t.len == 0 ? std::string() : std::string(t.ptr, t.len); }
}  // namespace

// Texts at every depth become owned copies that survive the host's buffers; items that
// only point to host buffers are copied bit for bit.
TEST(OwnedArgs, CopiesTextsAtEveryDepthAndItemsBitForBit) {
  std::string url = "brels://host/repo";
  std::string repo = "/r";
  BrelStorageOpenArgs open{};
  open.repository_path = BrelText{repo.data(), repo.size()};
  open.remote_config.remote_url = BrelText{url.data(), url.size()};

  std::string path = "dir/file.bin";
  BrelStorageGetFileItem file_items[1]{};
  file_items[0].path = BrelText{path.data(), path.size()};
  file_items[0].offset = 7;
  BrelStorageGetFileArgs get_file{};
  get_file.items = BrelStorageGetFileItemArray{file_items, 1};

  const std::uint8_t content[] = {1, 2, 3};
  BrelStoragePutItem put_items[2]{};
  put_items[1].data = content;
  put_items[1].data_len = 3;
  BrelStoragePutArgs put{};
  put.items = BrelStoragePutItemArray{put_items, 2};

  auto open_copy = cd::OwnedArgs<BrelStorageOpenArgs>::copy_from(&open);
  auto file_copy = cd::OwnedArgs<BrelStorageGetFileArgs>::copy_from(&get_file);
  auto put_copy = cd::OwnedArgs<BrelStoragePutArgs>::copy_from(&put);
  ASSERT_TRUE(open_copy && file_copy && put_copy);
  url.assign(url.size(), 'X');
  path.assign(path.size(), 'Y');
  repo.assign(repo.size(), 'Z');

  EXPECT_EQ(str((*open_copy)->remote_config.remote_url), "brels://host/repo");
  EXPECT_EQ(str((*open_copy)->repository_path), "/r");
  EXPECT_EQ((*open_copy)->remote_config.remote_url.ptr[17], '\0');
  ASSERT_EQ((*file_copy)->items.len, 1u);
  EXPECT_NE((*file_copy)->items.ptr, file_items);
  EXPECT_EQ(str((*file_copy)->items.ptr[0].path), "dir/file.bin");
  EXPECT_EQ((*file_copy)->items.ptr[0].offset, 7u);
  ASSERT_EQ((*put_copy)->items.len, 2u);
  EXPECT_NE((*put_copy)->items.ptr, put_items);
  EXPECT_EQ((*put_copy)->items.ptr[1].data, content);  // the content stays the host's

  // A move leaves nothing behind to release twice.
  auto moved = std::move(*open_copy);
  EXPECT_EQ(str(moved->remote_config.remote_url), "brels://host/repo");
  EXPECT_EQ((*open_copy)->remote_config.remote_url.ptr, nullptr);
}

TEST(OwnedArgs, EmptyAndAbsentInputs) {
  auto none = cd::OwnedArgs<BrelFileStageArgs>::copy_from(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->paths.len, 0u);
  // A record without fields is never read, whatever pointer the host passes.
  EXPECT_TRUE(cd::OwnedArgs<BrelLayerListArgs>::copy_from(reinterpret_cast<const BrelLayerListArgs*>(8)));

  BrelFileStageArgs null_array{};
  null_array.paths = BrelTextArray{nullptr, 5};  // a null pointer is empty whatever the count
  null_array.scan = 1;
  null_array.case_change = 9;
  auto copy = cd::OwnedArgs<BrelFileStageArgs>::copy_from(&null_array);
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)->paths.ptr, nullptr);
  EXPECT_EQ((*copy)->paths.len, 0u);
  EXPECT_EQ((*copy)->scan, 1);
  EXPECT_EQ((*copy)->case_change, 9u);
}

TEST(OwnedArgs, ImpossibleCountIsRefusedAsInvalid) {
  BrelText one{"a", 1};
  BrelFileStageArgs args{};
  args.paths = BrelTextArray{&one, UINT64_MAX / 2};
  auto copy = cd::OwnedArgs<BrelFileStageArgs>::copy_from(&args);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().status, 3);
}

}  // namespace owned_args_test_cases
