// Content-defined and fixed-size chunking: the FastCDC 2020 known answers through both the
// in-memory cut and the file chunker, and the file chunker's reads and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brel-base/runtime.h"
#include "brel-base/test_support/run.h"
#include "brel-storage/chunker.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/content.h"
#include "local_store_test_util.h"

namespace chunker_test_cases {

namespace {

namespace rt = brel_base::runtime;
namespace chunker = brel_storage::chunker;
namespace content = brel_storage::content;
using brel_storage::Bytes;
using brel_storage::FileChunker;

using brel_base::test_support::run;

// The known-answer tables live in the source tree's testdata folder; CTest passes its path in
// BREL_TEST_DATA (not compiled in, so that checkouts in other folders share compiled objects).
// Run by hand: BREL_TEST_DATA=<source>/testdata ./brel_storage_tests
std::filesystem::path testdata() {
  const char* env = std::getenv("BREL_TEST_DATA");
  if (env == nullptr || *env == 0) {
    ADD_FAILURE() << "BREL_TEST_DATA is not set; it names the source tree's testdata folder";
    return {};
  }
  return std::filesystem::path(env) / "fastcdc2020";
}

std::vector<uint64_t> read_hex_lines(const std::string& name) {
  std::ifstream in(testdata() / name);
  std::vector<uint64_t> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(std::stoull(line, nullptr, 16));
  }
  return out;
}

struct Expected {
  uint64_t offset, length, hash;
};
struct Block {
  std::string header;
  std::vector<uint8_t> input;
  std::vector<Expected> chunks;
};

std::vector<uint8_t> xorshift_bytes(uint64_t n, uint64_t seed) {
  std::vector<uint8_t> out;
  out.reserve(n + 8);
  uint64_t s = seed;
  while (out.size() < n) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const uint64_t x = s * 0x2545F4914F6CDD1DULL;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  out.resize(n);
  return out;
}

std::vector<Block> load_vectors() {
  std::ifstream in(testdata() / "vectors.txt");
  std::vector<Block> blocks;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      Block b;
      b.header = line;
      std::istringstream h(line.substr(1));
      std::string kind, n_text, seed_text;
      h >> kind >> n_text;
      const uint64_t n = std::stoull(n_text.substr(2));
      if (kind == "zeros") {
        b.input.assign(n, 0);
      } else {
        h >> seed_text;
        b.input = xorshift_bytes(n, std::stoull(seed_text.substr(5)));
      }
      blocks.push_back(std::move(b));
      continue;
    }
    std::istringstream l(line);
    Expected e{};
    std::string hash;
    l >> e.offset >> e.length >> hash;
    e.hash = std::stoull(hash, nullptr, 16);
    blocks.back().chunks.push_back(e);
  }
  return blocks;
}

Bytes bytes_of(const std::vector<uint8_t>& v) { return Bytes::copy_of(std::span<const uint8_t>(v)); }

// Every chunk of a file as the file chunker hands them out.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunk_file(
    const std::filesystem::path& path, chunker::ChunkMode mode,
    std::vector<std::pair<uint64_t, uint64_t>>* reads = nullptr) {
  return run([](std::filesystem::path path, chunker::ChunkMode mode,
                std::vector<std::pair<uint64_t, uint64_t>>* reads)
                 -> asio::awaitable<std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
    auto opened = co_await content::open_file_with_retry(path);
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return out;
    const uint64_t size = opened->size;
    FileChunker c = co_await FileChunker::create(mode, std::move(*opened), size);
    if (reads != nullptr) {
      c.set_read_observer([reads](uint64_t offset, uint64_t length) {
        reads->emplace_back(offset, length);
      });
    }
    for (;;) {
      auto next = co_await c.next_chunk();
      EXPECT_TRUE(next.has_value()) << next.error().to_string();
      if (!next || !*next) break;
      auto span = (*next)->bytes.span();
      out.emplace_back((*next)->offset, std::vector<uint8_t>(span.begin(), span.end()));
    }
    co_return out;
  }(path, mode, reads));
}

TEST(Chunker, TablesAreTheStandardOnes) {
  const auto gear = read_hex_lines("gear.txt");
  const auto gear_ls = read_hex_lines("gear_ls.txt");
  const auto masks = read_hex_lines("masks.txt");
  ASSERT_EQ(gear.size(), 256u);
  ASSERT_EQ(gear_ls.size(), 256u);
  ASSERT_EQ(masks.size(), 26u);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(chunker::gear()[i], gear[i]) << i;
    EXPECT_EQ(chunker::gear_shifted()[i], gear_ls[i]) << i;
  }
  for (size_t i = 0; i < 26; ++i) EXPECT_EQ(chunker::masks()[i], masks[i]) << i;
}

TEST(Chunker, KnownAnswersInMemoryAndFromFiles) {
  const auto blocks = load_vectors();
  ASSERT_EQ(blocks.size(), 7u);
  local_store_test::TempDir dir;
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.header);
    // The cut itself, with the gear hash at each boundary.
    uint64_t p = 0;
    for (const Expected& e : b.chunks) {
      ASSERT_EQ(p, e.offset);
      const auto c = chunker::cut(std::span<const uint8_t>(b.input).subspan(p));
      EXPECT_EQ(c.length, e.length) << "at " << p;
      EXPECT_EQ(c.hash, e.hash) << "at " << p;
      p += c.length;
    }
    EXPECT_EQ(p, b.input.size());

    const auto ranges = chunker::split(bytes_of(b.input), false, 0);
    ASSERT_EQ(ranges.size(), b.chunks.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i], (chunker::Range{b.chunks[i].offset, b.chunks[i].offset + b.chunks[i].length}));
    }

    const auto path = dir.path() / "input";
    local_store_test::write_file(path, b.input);
    const auto chunks = chunk_file(path, chunker::ChunkMode{});
    ASSERT_EQ(chunks.size(), b.chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].first, b.chunks[i].offset);
      ASSERT_EQ(chunks[i].second.size(), b.chunks[i].length);
      EXPECT_TRUE(std::equal(chunks[i].second.begin(), chunks[i].second.end(),
                             b.input.begin() + static_cast<std::ptrdiff_t>(b.chunks[i].offset)));
    }
  }
}

TEST(Chunker, FixedSizeRanges) {
  EXPECT_EQ(chunker::mode_for_fixed_size(0), (chunker::ChunkMode{false, 0}));
  EXPECT_EQ(chunker::mode_for_fixed_size(1000000), (chunker::ChunkMode{true, 262144}));
  EXPECT_EQ(chunker::mode_for_fixed_size(4096), (chunker::ChunkMode{true, 4096}));

  const auto ranges = chunker::split(Bytes::allocate(1000000), true, 262144);
  const std::vector<chunker::Range> want = {
      {0, 262144}, {262144, 524288}, {524288, 786432}, {786432, 1000000}};
  EXPECT_EQ(ranges, want);
  EXPECT_TRUE(chunker::split(Bytes::allocate(0), true, 262144).empty());
  EXPECT_TRUE(chunker::split(Bytes::allocate(0), false, 0).empty());
}

// The file chunker gives the in-memory boundaries whatever the size and mode, including
// sizes around the one- and two-buffer border and fixed steps that do not divide a block.
TEST(Chunker, FileChunksEqualTheInMemorySplit) {
  local_store_test::TempDir dir;
  const uint64_t sizes[] = {0, 1, 32768, 262144, 262145, 524288, 524289, 1300000, 3000001};
  const chunker::ChunkMode modes[] = {{false, 0}, {true, 262144}, {true, 100000}, {true, 7}};
  const auto data = xorshift_bytes(3000001, 77);
  for (uint64_t size : sizes) {
    std::vector<uint8_t> input(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    const auto path = dir.path() / "f";
    local_store_test::write_file(path, input);
    for (const auto& mode : modes) {
      if (mode.step == 7 && size > 300000) continue;  // small steps: the border cases suffice
      SCOPED_TRACE(testing::Message() << "size " << size << " fixed " << mode.fixed << " step " << mode.step);
      const auto ranges = chunker::split_span(input, mode);
      const auto chunks = chunk_file(path, mode);
      ASSERT_EQ(chunks.size(), ranges.size());
      uint64_t total = 0;
      for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].first, ranges[i].start);
        EXPECT_EQ(chunks[i].second.size(), ranges[i].end - ranges[i].start);
        EXPECT_LE(chunks[i].second.size(), chunker::MAX_SIZE);
        total += chunks[i].second.size();
      }
      EXPECT_EQ(total, size);
    }
  }
}

TEST(Chunker, ReadsAndBudgetByFileSize) {
  local_store_test::TempDir dir;
  struct Case {
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    uint64_t permits;
  };
  const Case cases[] = {
      {524288, {{0, 524288}}, (524288 + 262144) / 1024},
      {524289, {{0, 262144}, {262144, 262144}, {524288, 1}}, 2560},
      {300000, {{0, 300000}}, (300000 + 262144 + 1023) / 1024},
      {100, {{0, 100}}, 4},
  };
  const auto data = xorshift_bytes(524289, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto path = dir.path() / "f";
    local_store_test::write_file(path, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.size)));
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    chunk_file(path, chunker::ChunkMode{}, &reads);
    EXPECT_EQ(reads, c.reads);
    const uint64_t permits = run([](std::filesystem::path path) -> asio::awaitable<uint64_t> {
      auto opened = co_await content::open_file_with_retry(path);
      const uint64_t size = opened->size;
      FileChunker ch = co_await FileChunker::create(chunker::ChunkMode{}, std::move(*opened), size);
      co_return ch.budget_permits();
    }(path));
    EXPECT_EQ(permits, c.permits);
  }
}

// Chunks are slices of the chunker's read buffers: they stay valid after the chunker has
// read on and after it is gone, and the budget of every buffer comes back once the last
// chunk cut from it is dropped.
TEST(Chunker, KeptChunksStayValidAndGiveTheirBudgetBack) {
  local_store_test::TempDir dir;
  const auto data = xorshift_bytes(6000001, 41);
  const auto path = dir.path() / "f";
  local_store_test::write_file(path, data);
  const auto budget = brel_storage::concurrency::global_budget();
  const uint64_t before = budget->available_permits();
  for (const auto& mode : {chunker::ChunkMode{false, 0}, chunker::ChunkMode{true, 100000}}) {
    SCOPED_TRACE(mode.fixed);
    std::vector<FileChunker::Chunk> kept =
        run([](std::filesystem::path path, chunker::ChunkMode mode)
                -> asio::awaitable<std::vector<FileChunker::Chunk>> {
          std::vector<FileChunker::Chunk> out;
          auto opened = co_await content::open_file_with_retry(path);
          const uint64_t size = opened->size;
          FileChunker c = co_await FileChunker::create(mode, std::move(*opened), size);
          for (;;) {
            auto next = co_await c.next_chunk();
            EXPECT_TRUE(next.has_value());
            if (!next || !*next) break;
            out.push_back(std::move(**next));
          }
          co_return out;
        }(path, mode));
    EXPECT_LT(budget->available_permits(), before);  // the kept chunks hold buffers
    const auto ranges = chunker::split_span(data, mode);
    ASSERT_EQ(kept.size(), ranges.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(kept[i].offset, ranges[i].start);
      ASSERT_EQ(kept[i].bytes.size(), ranges[i].end - ranges[i].start);
      EXPECT_TRUE(std::equal(kept[i].bytes.span().begin(), kept[i].bytes.span().end(),
                             data.begin() + static_cast<std::ptrdiff_t>(ranges[i].start)))
          << "chunk " << i;
    }
    kept.clear();
    EXPECT_EQ(budget->available_permits(), before);
  }
}

// A file that shrinks after it was opened fails the chunker at the block it cannot read,
// and a failed chunker refuses further use. The file is longer than what the chunker reads
// ahead before it hands out its first chunk, so that a read after the shrink is certain.
TEST(Chunker, ReadFailureFailsTheChunker) {
  local_store_test::TempDir dir;
  const auto path = dir.path() / "f";
  local_store_test::write_file(path, xorshift_bytes(8000000, 3));
  auto messages = run([](std::filesystem::path path) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto opened = co_await content::open_file_with_retry(path);
    const uint64_t size = opened->size;
    FileChunker c = co_await FileChunker::create(chunker::ChunkMode{}, std::move(*opened), size);
    auto first = co_await c.next_chunk();
    EXPECT_TRUE(first.has_value() && first->has_value());
    std::filesystem::resize_file(path, 300000);
    for (int i = 0; i < 100; ++i) {
      auto next = co_await c.next_chunk();
      if (!next) {
        out.push_back(next.error().debug_string());
        out.push_back(next.error().to_string());
        break;
      }
      EXPECT_TRUE(next->has_value());
    }
    auto again = co_await c.next_chunk();
    EXPECT_FALSE(again.has_value());
    if (!again) out.push_back(again.error().to_string());
    co_return out;
  }(path));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[0].find("read file for chunking"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("file ended before the requested read length"), std::string::npos)
      << messages[1];
  EXPECT_EQ(messages[2], "chunker was used again after a read failure");
}

}  // namespace

}  // namespace chunker_test_cases
