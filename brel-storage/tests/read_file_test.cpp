// Reading stored content into files and streams, and content written by the write path
// read back every way.
#include "brel-storage/tests/read_test_util.h"

#include "brel-storage/defragment.h"
#include "brel-io/driver.h"
#include "brel-io/file.h"
#include "brel-storage/read_file.h"
#include "brel-storage/read_stream.h"
#include "brel-storage/write.h"

#include <mutex>

namespace read_file_test_cases {

namespace {

using namespace read_test;
namespace read = brel_storage::read;
namespace defrag = brel_storage::defragment;
using read::ReadRange;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ReadFile, TemporaryNames) {
  struct Case {
    const char* target;
    std::string_view suffix;
    const char* temp;
  } cases[] = {
      {"dir/a.txt", read::kStorageTempSuffix, "dir/a.txt.breltmp"},
      {"dir/a.tar.gz", read::kRevisionTempSuffix, "dir/a.tar.gz.~breltemp"},
      {"dir/Makefile", read::kStorageTempSuffix, "dir/Makefile..breltmp"},
      {"dir/.profile", read::kRevisionTempSuffix, "dir/.profile..~breltemp"},
  };
  for (const auto& c : cases) EXPECT_EQ(read::temporary_path(c.target, c.suffix), std::filesystem::path(c.temp));
}

struct FileFixture {
  TempDir dir;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Bytes content = pattern(600000);
  Tree tree = store_tree(*store, {}, content, even_cuts(600000, 70000), 6553, true);
  StoredLeaf leaf = [this] {
    auto l = make_leaf(content.span().first(5000), {}, true);
    store->put({}, l.address, l.fragment, l.payload);
    return l;
  }();
};

TEST(ReadFile, LeafAndListContentsWithRanges) {
  FileFixture f;
  struct Case {
    bool list;
    std::optional<ReadRange> range;
    bool in_place;
  } cases[] = {
      {false, std::nullopt, false}, {false, ReadRange{100, 4000}, true}, {false, ReadRange{5000, 6000}, false},
      {true, std::nullopt, false},  {true, ReadRange{69999, 140001}, true}, {true, ReadRange{600000, 600001}, false},
  };
  for (const auto& c : cases) {
    const auto target = f.dir.path() / "out.bin";
    write_text(target, std::string(700000, 'x'));  // longer than anything written: must be cut
    auto r = request_for(f.store, c.list ? f.tree.root : f.leaf.address);
    r.options.write_in_place = c.in_place;
    auto got = run(read::get_file(r, c.range, target, read::kStorageTempSuffix));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->second.written);
    EXPECT_EQ(got->second.metadata.has_value(), !c.list);
    const Bytes& whole = c.list ? f.content : f.content;
    const uint64_t size = c.list ? 600000 : 5000;
    auto [b, e] = read::clamp(c.range, size);
    EXPECT_EQ(read_file(target), vec(whole.span().subspan(b, e - b)));
    EXPECT_EQ(dir_names(f.dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST(ReadFile, StartBeyondTheContentLeavesTheTargetUntouched) {
  FileFixture f;
  const auto target = f.dir.path() / "keep.txt";
  write_text(target, "old");
  for (Address a : {f.leaf.address, f.tree.root}) {
    const uint64_t size = a == f.leaf.address ? 5000 : 600000;
    auto got = run(read::get_file(request_for(f.store, a), ReadRange{size + 1, size + 10}, target, ".breltmp"));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->second.written);
    EXPECT_EQ(read_file(target), bytes_of("old"));
  }
  auto fresh = f.dir.path() / "none.txt";
  ASSERT_TRUE(run(read::get_file(request_for(f.store, f.leaf.address), ReadRange{5001, 5002}, fresh, ".breltmp")));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(ReadFile, FailedReadLeavesNoTemporaryAndNoChangedTarget) {
  FileFixture f;
  const auto target = f.dir.path() / "data";
  f.store->erase({}, f.tree.leaves[4].address);
  for (bool in_place : {false, true}) {
    write_text(target, "previous");
    auto r = request_for(f.store, f.tree.root);
    r.options.write_in_place = in_place;
    auto got = run(read::get_file(r, std::nullopt, target, read::kRevisionTempSuffix));
    ASSERT_FALSE(got);
    EXPECT_TRUE(brel_storage::is_kind<es::AddressNotFound>(got.error()));
    EXPECT_EQ(dir_names(f.dir.path()), std::vector<std::string>{"data"});
    if (in_place) {
      EXPECT_EQ(std::filesystem::file_size(target), 600000u);  // as far as it was written
    } else {
      EXPECT_EQ(read_file(target), bytes_of("previous"));
    }
  }
}

// The working file is made beside the target, inside the working tree; a link someone
// placed at its name (a stored link node, say) must not carry the write outside.
TEST(ReadFile, LinkAtTheWorkingFileNameIsNotWrittenThrough) {
  FileFixture f;
  for (const bool list : {false, true}) {
    SCOPED_TRACE(list ? "fragment list" : "one fragment");
    TempDir outside_dir;
    const auto outside = outside_dir.path() / "outside";
    write_text(outside, "keep");
    const auto target = f.dir.path() / (list ? "list" : "leaf");
    std::filesystem::create_symlink(outside, read::temporary_path(target, ".breltmp"));
    auto got = run(read::get_file(request_for(f.store, list ? f.tree.root : f.leaf.address), std::nullopt, target,
                                  ".breltmp"));
    EXPECT_FALSE(got);
    EXPECT_EQ(read_file(outside), bytes_of("keep"));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST(ReadFile, TemporaryFileThatCannotBeRemovedIsLoggedOnce) {
  FileFixture f;
  const auto target = f.dir.path() / "data";
  // A non-empty directory where the temporary file goes: the write fails, and so does
  // the removal that follows it.
  const auto temp = read::temporary_path(target, ".breltmp");
  std::filesystem::create_directories(temp / "inner");
  brel_base::test_support::LogCapture log(4);
  auto got = run(read::get_file(request_for(f.store, f.leaf.address), std::nullopt, target, ".breltmp"));
  ASSERT_FALSE(got);
  size_t matching = 0;
  for (const auto& r : log.records()) {
    if (r.level == 4 && r.message.rfind("failed to remove temporary file " + temp.string() + ": ", 0) == 0) {
      EXPECT_EQ(r.target, "brel_storage::read");
      ++matching;
    }
  }
  EXPECT_EQ(matching, 1u);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(ReadFile, UnopenableTargetFailsAfterItsWaits) {
  FileFixture f;
  const auto target = f.dir.path() / "missing-dir" / "x";
  auto got = run(read::get_file(request_for(f.store, f.tree.root), std::nullopt, target, ".breltmp"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string().rfind("failed to open file: " + target.string(), 0), 0u);
  auto leaf = run(read::get_file(request_for(f.store, f.leaf.address), std::nullopt, target, ".breltmp"));
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().to_string().rfind("write to file: " + target.string(), 0), 0u);
}

TEST(ReadFile, WriterChecksChunksAgainstTheLength) {
  TempDir dir;
  struct Case {
    std::vector<std::pair<uint64_t, size_t>> chunks;  // offset, length
    std::string error;
  } cases[] = {
      {{{0, 5}, {5, 5}}, ""},
      {{{9, 2}}, "file write out of bounds: offset 9 + 2 > 10"},
      {{{0, 5}, {5, 4}}, "defragmented content covers 9 of 10 bytes"},
      {{{~uint64_t{0}, 2}}, "file write offset + data length overflows usize"},
  };
  for (const auto& c : cases) {
    auto run_writer = [&]() -> asio::awaitable<brel_storage::Result<void>> {
      brel_io::OpenOptions o;
      o.read = o.write = o.create = true;
      auto opened = co_await brel_io::Driver::global()->open(dir.path() / "w", o);
      auto file = std::make_shared<brel_io::File>(std::move(*opened));
      auto [tx, rx] = brel_base::sync::bounded_channel<defrag::Chunk>(8);
      for (auto [offset, n] : c.chunks) {
        auto sending = tx.send(defrag::Chunk{pattern(n), offset, std::nullopt});
        co_await std::move(sending);
      }
      tx.reset();
      co_return co_await defrag::write_file_chunks(std::move(rx), file, 10);
    };
    auto r = run(run_writer());
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Opens `path` with `options` and feeds `chunks`, in their order, to the file writer
// through a channel of `capacity`; the writer's outcome.
asio::awaitable<brel_storage::Result<void>> write_chunks(std::filesystem::path path, brel_io::OpenOptions options,
                                                         uint64_t length, std::vector<defrag::Chunk> chunks,
                                                         size_t capacity) {
  auto opened = co_await brel_io::Driver::global()->open(path, options);
  if (!opened) co_return std::unexpected(brel_storage::internal_error("cannot open the test file"));
  auto file = std::make_shared<brel_io::File>(std::move(*opened));
  auto [tx, rx] = brel_base::sync::bounded_channel<defrag::Chunk>(capacity);
  auto writer = rt::spawn(rt::worker_handle(), defrag::write_file_chunks(std::move(rx), file, length));
  for (auto& chunk : chunks) {
    auto sending = tx.send(std::move(chunk));
    co_await std::move(sending);
  }
  tx.reset();
  auto joined = co_await writer.join();
  if (!joined) co_return std::unexpected(brel_storage::internal_error("the writer task ended abnormally"));
  co_return std::move(*joined);
}
// Chunks in any order, of any size (also larger than one write call takes, and more than
// the writer queues at once), land at their offsets.
TEST(ReadFile, WriterPlacesChunksInAnyOrder) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // consecutive pieces of the file
    std::vector<size_t> order;  // the order the pieces are sent in (empty: reversed)
  } cases[] = {
      {"one piece", {1000}, {0}},
      {"in order", {3, 70000, 1, 262144, 5000}, {0, 1, 2, 3, 4}},
      {"shuffled, pieces larger than a write call", {600000, 7, 300000, 90000, 1}, {3, 0, 4, 2, 1}},
      {"more than the queue holds", std::vector<size_t>(96, 94000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> offsets;
    uint64_t length = 0;
    for (size_t n : c.sizes) {
      offsets.push_back(length);
      length += n;
    }
    const Bytes content = pattern(static_cast<size_t>(length), 5);
    std::vector<size_t> order = c.order;
    if (order.empty()) {
      for (size_t i = c.sizes.size(); i-- > 0;) order.push_back(i);
    }
    const auto path = dir.path() / c.name;
    std::vector<defrag::Chunk> chunks;
    for (size_t i : order) {
      chunks.push_back(
          defrag::Chunk{content.slice(static_cast<size_t>(offsets[i]), c.sizes[i]), offsets[i], std::nullopt});
    }
    brel_io::OpenOptions o;
    o.read = o.write = o.create = true;
    auto r = run(write_chunks(path, o, length, std::move(chunks), 4));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_file(path), vec(content.span()));
  }
}

TEST(ReadFile, WriterReportsAFailedWrite) {
  TempDir dir;
  const auto path = dir.path() / "read-only";
  write_text(path, "xxxxxxxxxx");
  brel_io::OpenOptions o;
  o.read = true;
  std::vector<defrag::Chunk> chunks;
  for (uint64_t offset : {uint64_t{0}, uint64_t{5}}) chunks.push_back(defrag::Chunk{pattern(5), offset, std::nullopt});
  auto r = run(write_chunks(path, o, 10, std::move(chunks), 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("write to file", 0), 0u) << r.error().to_string();
  EXPECT_EQ(read_file(path), std::vector<uint8_t>(10, 'x'));
}

// Drains a content stream fed by read_stream.
struct StreamOutcome {
  std::vector<uint8_t> bytes;
  std::vector<std::string> errors;
};
asio::awaitable<StreamOutcome> read_all(read::ReadRequest request, std::optional<ReadRange> range) {
  request.options.decompress = true;
  auto root = co_await read::read_fragment(request);
  auto [b, e] = read::clamp(range, root->header.size_content);
  auto [tx, rx] = brel_base::sync::bounded_channel<defrag::StreamItem>(2);
  rt::spawn(rt::worker_handle(), read::read_stream(request, *root, b, e, std::move(tx))).detach();
  StreamOutcome out;
  while (auto item = co_await rx.recv()) {
    if (*item) {
      out.bytes.insert(out.bytes.end(), (*item)->data(), (*item)->data() + (*item)->size());
    } else {
      out.errors.push_back(item->error().to_string());
    }
  }
  co_return out;
}

TEST(ReadStream, BuffersThenOneErrorElement) {
  LogRecorder log;
  FileFixture f;
  auto whole = run(read_all(request_for(f.store, f.tree.root), ReadRange{10, 599990}));
  EXPECT_EQ(whole.bytes, vec(f.content.span().subspan(10, 599980)));
  EXPECT_TRUE(whole.errors.empty());
  auto empty = run(read_all(request_for(f.store, f.tree.root), ReadRange{5, 5}));
  EXPECT_TRUE(empty.bytes.empty() && empty.errors.empty());

  f.store->erase({}, f.tree.leaves[3].address);
  auto broken = run(read_all(request_for(f.store, f.tree.root), std::nullopt));
  EXPECT_EQ(broken.bytes, vec(f.content.span().first(3 * 70000)));
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_EQ(log.count(4, "error while defragmenting during read_stream: "), 1u);
}

// Content written by the write path reads back byte-identical every way.
TEST(RoundTrip, WrittenContentReadsBackIntoBuffersFilesAndStreams) {
  TempDir dir;
  auto store = std::make_shared<MemoryStore>();
  struct Case {
    size_t size;
    uint64_t fixed_chunk;
  } cases[] = {{1000, 0}, {262144, 0}, {1024 * 1024 + 17, 0}, {1024 * 1024, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes content = pattern(c.size, static_cast<uint32_t>(c.size));
    brel_storage::write::WriteRequest w;
    w.options.set_fixed_size_chunk(c.fixed_chunk);
    w.store = store;
    w.content = content;
    w.retry_sleep = no_sleep();
    auto written = run(brel_storage::write::write_buffer(std::move(w)));
    ASSERT_TRUE(written) << written.error().to_string();
    const Address a = written->address;

    auto buffer = run(read::read_immutable(request_for(store, a), std::nullopt));
    ASSERT_TRUE(buffer) << buffer.error().to_string();
    EXPECT_EQ(vec(buffer->span()), vec(content.span()));

    std::vector<uint8_t> caller(c.size);
    auto into = run(read::read_into_buffer(request_for(store, a), caller, 0, true));
    ASSERT_TRUE(into);
    if (into->filled) {
      EXPECT_EQ(caller, vec(content.span()));
    }
    std::vector<uint8_t> slice(c.size);
    ASSERT_TRUE(run(read::read_immutable_into(request_for(store, a), std::nullopt, slice)));
    EXPECT_EQ(slice, vec(content.span()));

    const auto target = dir.path() / "round.bin";
    ASSERT_TRUE(run(read::get_file(request_for(store, a), std::nullopt, target, read::kStorageTempSuffix)));
    EXPECT_EQ(read_file(target), vec(content.span()));

    auto streamed = run(read_all(request_for(store, a), std::nullopt));
    EXPECT_EQ(streamed.bytes, vec(content.span()));
  }

  // A working-tree file written by the file write reads back into a file.
  Bytes big = pattern(1536 * 1024 + 3, 77);
  const auto source = dir.path() / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  brel_storage::write::FileWriteRequest fw;
  fw.store = store;
  fw.path = source;
  fw.retry_sleep = no_sleep();
  auto file_written = run(brel_storage::write::write_file(fw));
  ASSERT_TRUE(file_written) << file_written.error().to_string();
  const auto target = dir.path() / "copy.bin";
  ASSERT_TRUE(run(read::get_file(request_for(store, file_written->address), std::nullopt, target, ".breltmp")));
  EXPECT_EQ(read_file(target), vec(big.span()));
}

}  // namespace

}  // namespace read_file_test_cases
