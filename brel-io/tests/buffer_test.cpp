// Shared byte runs: what the stores and the file layer rely on when they pass payloads on
// without copying them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "brel-io/buffer.h"

namespace buffer_test_cases {

namespace {

using brel_io::Bytes;

TEST(Bytes, SharesStorageAcrossSlicesAndTruncation) {
  Bytes whole = Bytes::allocate(10);
  std::memcpy(whole.mutable_data(), "0123456789", 10);
  Bytes copy = whole;
  Bytes part = whole.slice(3, 4);
  EXPECT_EQ(part.as_text(), "3456");
  EXPECT_EQ(part.data(), whole.data() + 3);

  copy.truncate(5);
  EXPECT_EQ(copy.as_text(), "01234");
  copy.truncate(8);  // never grows back
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(whole.size(), 10u);

  // A change through one holder is seen by every other: the storage is one.
  whole.mutable_data()[4] = 'x';
  EXPECT_EQ(part.as_text(), "3x56");
  EXPECT_EQ(copy.as_text(), "0123x");

  whole.reset();
  EXPECT_FALSE(whole);
  EXPECT_EQ(part.as_text(), "3x56");  // the slice keeps the storage alive
}

TEST(Bytes, StorageAndEquality) {
  EXPECT_FALSE(Bytes());
  EXPECT_TRUE(Bytes::allocate(0));  // an allocated empty run has storage
  EXPECT_TRUE(Bytes::allocate(0).empty());
  EXPECT_EQ(Bytes::copy_of("abc"), Bytes::copy_of(std::string_view("abc")));
  EXPECT_FALSE(Bytes::copy_of("abc") == Bytes::copy_of("abd"));
  EXPECT_EQ(Bytes(), Bytes::allocate(0));
  const uint8_t raw[] = {1, 2, 3};
  EXPECT_EQ(Bytes::copy_of(std::span<const uint8_t>(raw)).span()[2], 3);
}

TEST(Bytes, AdoptedAllocationIsFreedByItsOwnDeleterWhenTheLastHolderGoes) {
  int freed = 0;
  std::shared_ptr<uint8_t[]> block(new uint8_t[16], [&freed](uint8_t* p) {
    ++freed;
    delete[] p;
  });
  uint8_t* const raw = block.get();
  Bytes adopted = Bytes::adopt(std::move(block), 8);
  EXPECT_EQ(adopted.data(), raw);
  EXPECT_EQ(adopted.size(), 8u);
  Bytes tail = adopted.slice(6, 2);
  adopted.reset();
  EXPECT_EQ(freed, 0);
  tail.reset();
  EXPECT_EQ(freed, 1);
}

}  // namespace

}  // namespace buffer_test_cases
