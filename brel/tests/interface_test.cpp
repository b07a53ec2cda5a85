#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brel/interface.h"

namespace interface_test_cases {

namespace {

namespace bi = brel::interface;

std::string str(const BrelText& t) { return t.len == 0 ? std::string() : std::string(t.ptr, t.len); }

TEST(CTexts, HostTextCopies) {
  auto empty = bi::copy_host_text(BrelText{reinterpret_cast<const char*>(0x1), 0});
  ASSERT_TRUE(empty);
  ASSERT_NE(empty->ptr, nullptr);
  EXPECT_EQ(empty->len, 0u);
  EXPECT_EQ(empty->ptr[0], '\0');
  bi::release_text(*empty);
  EXPECT_EQ(empty->ptr, nullptr);
  bi::release_text(*empty);  // absent: nothing happens

  const char with_nul[] = {'a', '\0', 'b'};
  auto copy = bi::copy_host_text(BrelText{with_nul, 3});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->len, 3u);
  EXPECT_EQ(std::memcmp(copy->ptr, with_nul, 3), 0);
  EXPECT_EQ(copy->ptr[3], '\0');
  bi::release_text(*copy);
}

TEST(CTexts, TakeReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // one maximal invalid prefix
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // C0 starts nothing
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    BrelText t = bi::to_c_string(c.in);
    auto s = bi::take_c_string(t.ptr, t.len);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.out);
  }
  BrelText empty = bi::to_c_string("");
  EXPECT_FALSE(bi::take_c_string(empty.ptr, empty.len));
  EXPECT_FALSE(bi::take_c_string(nullptr, 0));
}

TEST(CArrays, CopyAndDropTexts) {
  const BrelText host[] = {{"one", 3}, {reinterpret_cast<const char*>(0x1), 0}, {"three", 5}};
  auto copy = bi::copy_array(BrelTextArray{host, 3});
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->len, 3u);
  EXPECT_NE(copy->ptr, host);
  EXPECT_EQ(str(copy->ptr[0]), "one");
  EXPECT_EQ(str(copy->ptr[1]), "");
  EXPECT_EQ(str(copy->ptr[2]), "three");
  bi::drop_array(*copy);
  EXPECT_EQ(copy->ptr, nullptr);
  EXPECT_EQ(copy->len, 0u);
  bi::drop_array(*copy);  // second release does nothing
}

TEST(CArrays, EmptyInputsGiveTheEmptyArray) {
  // A null pointer is empty whatever the count; a count of 0 reads nothing.
  auto a = bi::copy_array(BrelTextArray{nullptr, 12345});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ptr, nullptr);
  EXPECT_EQ(a->len, 0u);
  const BrelText one[] = {{"x", 1}};
  auto b = bi::copy_array(BrelTextArray{one, 0});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ptr, nullptr);
  auto c = bi::new_array<BrelU32Array>({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ptr, nullptr);
}

TEST(CArrays, OversizedCountIsRefusedWithoutReading) {
  const BrelStorageCopyItem item{};
  // 2^63 / 104 + 1 elements cannot describe memory: an invalid argument, not a crash.
  auto r = bi::copy_array(BrelStorageCopyItemArray{&item, INT64_MAX / sizeof(BrelStorageCopyItem) + 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 3);
  EXPECT_EQ(r.error().message, "layout overflow in BrelArray<T>::new");
}

TEST(CArrays, ItemsCopyTheirTextsAndValues) {
  BrelStoragePutFileItem host[2]{};
  host[0].id = 7;
  host[0].path = BrelText{"a/b", 3};
  host[0].fixed_size_chunk = 99;
  host[1].id = 8;
  host[1].remote_write = 2;  // passed on as stored
  auto copy = bi::copy_owned_array(BrelStoragePutFileItemArray{host, 2});
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->size(), 2u);
  EXPECT_EQ((*copy)[0].id, 7u);
  EXPECT_NE((*copy)[0].path.ptr, host[0].path.ptr);
  EXPECT_EQ(str((*copy)[0].path), "a/b");
  EXPECT_EQ((*copy)[0].fixed_size_chunk, 99u);
  EXPECT_EQ((*copy)[1].remote_write, 2);
  EXPECT_EQ((*copy)[1].path.len, 0u);
}

TEST(CArrays, MetadataEntriesCopyByValueKind) {
  const std::uint8_t bytes[] = {1, 2, 3, 0xFF};
  BrelRevisionTreeMetadataSetEntry host[3]{};
  host[0].key = BrelText{"n", 1};
  host[0].value.type = BREL_METADATA_NUMERIC;
  host[0].value.data.numeric = 42;
  host[1].key = BrelText{"s", 1};
  host[1].value.type = BREL_METADATA_STRING;
  host[1].value.data.string = BrelText{"text", 4};
  host[2].key = BrelText{"b", 1};
  host[2].value.type = 0;  // not a known type: bytes
  host[2].value.data.binary = BrelBinary{bytes, sizeof bytes};
  auto copy = bi::copy_owned_array(BrelRevisionTreeMetadataSetEntryArray{host, 3});
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)[0].value.data.numeric, 42u);
  EXPECT_EQ(str((*copy)[1].value.data.string), "text");
  EXPECT_NE((*copy)[1].value.data.string.ptr, host[1].value.data.string.ptr);
  EXPECT_EQ((*copy)[2].value.type, static_cast<std::uint32_t>(BREL_METADATA_BINARY));
  ASSERT_EQ((*copy)[2].value.data.binary.length, sizeof bytes);
  EXPECT_NE((*copy)[2].value.data.binary.payload, bytes);
  EXPECT_EQ(std::memcmp((*copy)[2].value.data.binary.payload, bytes, sizeof bytes), 0);
  EXPECT_EQ(str((*copy)[2].key), "b");
}

TEST(CArrays, NewArrayMovesElementsIn) {
  auto a = bi::new_array<BrelU32Array>({5, 6, 7});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->len, 3u);
  EXPECT_EQ(a->ptr[2], 7u);
  bi::drop_array(*a);
  EXPECT_EQ(a->ptr, nullptr);
}

}  // namespace

}  // namespace interface_test_cases
