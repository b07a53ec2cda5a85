#include "brel-base/types/typed_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace tb = brel_base::types::typed_bytes;

namespace {

// A minimal shared buffer: a view into a reference-counted block.
class TestBytes {
 public:
  static TestBytes copy_from(std::span<const std::byte> s) {
    TestBytes b;
    b.owner_ = std::shared_ptr<std::byte[]>(new std::byte[s.size() + 1]);
    if (!s.empty()) std::memcpy(b.owner_.get(), s.data(), s.size());
    b.data_ = b.owner_.get();
    b.size_ = s.size();
    return b;
  }
  // A view of [offset, offset + len) of an existing block.
  static TestBytes view(std::shared_ptr<std::byte[]> owner, std::size_t offset, std::size_t len) {
    TestBytes b;
    b.data_ = owner.get() + offset;
    b.owner_ = std::move(owner);
    b.size_ = len;
    return b;
  }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::byte> span() const { return {data_, size_}; }

 private:
  std::shared_ptr<std::byte[]> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

struct TestBuf {
  explicit TestBuf(std::size_t n) : bytes(n, std::byte{0xAA}) {}
  std::byte* data() { return bytes.data(); }
  std::vector<std::byte> bytes;
};

std::shared_ptr<std::byte[]> block(std::size_t n) {
  auto p = std::shared_ptr<std::byte[]>(new std::byte[n]);
  for (std::size_t i = 0; i < n; ++i) p[i] = std::byte(i);
  return p;
}

}  // namespace

TEST(TypedBytes, EnsureAlignedCopiesOnlyMisalignedBuffers) {
  struct Case {
    std::size_t alignment, offset, len;
    bool copied;
  };
  const std::vector<Case> cases = {
      {4, 2, 12, true}, {4, 4, 12, false}, {4, 3, 0, false}, {4, 0, 12, false},
      {8, 4, 16, true}, {8, 8, 16, false}, {8, 1, 0, false}, {8, 7, 1, true},
  };
  for (const auto& c : cases) {
    auto owner = block(64);  // new[] blocks start at a multiple of 16
    std::weak_ptr<std::byte[]> watch = owner;
    auto view = TestBytes::view(std::move(owner), c.offset, c.len);
    const std::byte* before = view.data();
    TestBytes out = c.alignment == 4 ? tb::ensure_aligned4(std::move(view))
                                     : tb::ensure_aligned8(std::move(view));
    EXPECT_EQ(out.data() != before, c.copied) << c.alignment << "/" << c.offset;
    EXPECT_EQ(out.size(), c.len);
    if (c.len) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.data()) % c.alignment, 0u);
      EXPECT_EQ(std::to_integer<std::size_t>(out.data()[0]), c.offset);
    }
    // A copied buffer no longer keeps the given one alive.
    EXPECT_EQ(watch.expired(), c.copied);
  }
}

TEST(TypedBytes, ZeroPaddedFillsToWholeValues) {
  std::vector<std::byte> src(40);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::byte(i + 1);
  auto out = tb::zero_padded<TestBuf>(src, 2);
  ASSERT_EQ(out.bytes.size(), 64u);
  EXPECT_TRUE(std::equal(src.begin(), src.end(), out.bytes.begin()));
  for (std::size_t i = 40; i < 64; ++i) EXPECT_EQ(out.bytes[i], std::byte{0}) << i;

  EXPECT_EQ(tb::zero_padded<TestBuf>({}, 0).bytes.size(), 0u);
  EXPECT_EQ(tb::zero_padded<TestBuf>(std::span(src).first(32), 1).bytes.size(), 32u);
}

TEST(TypedBytesDeathTest, ZeroPaddedRefusesBytesThatDoNotFit) {
  std::vector<std::byte> src(65);
  EXPECT_DEATH(tb::zero_padded<TestBuf>(src, 2), "out of range for slice of length 64");
  EXPECT_DEATH(tb::zero_padded<TestBuf>({}, std::uint64_t{1} << 59), "capacity overflow");
}
