// Fetching a stored node block warms the file-metadata block of the same index in the
// background, within the state's task permits.
#include "brel-revision/tests/state_test_util.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

namespace state_prefetch_test_cases {

namespace {

using namespace state_test;
using st::State;
namespace node = brel_revision::node;

// The hook store, remembering every address read.
class RecordingStore : public HookStore {
 public:
  std::set<brel_storage::Address> read;
  asio::awaitable<brel_storage::StoreResult<brel_storage::StoredFragment>> get(brel_storage::Partition p,
                                                                              brel_storage::Address a) override {
    {
      std::lock_guard lock(mutex);
      read.insert(a);
    }
    auto task = HookStore::get(p, a);
    co_return co_await std::move(task);
  }
  asio::awaitable<brel_storage::StoreResult<GetInto>> get_into(brel_storage::Partition p, brel_storage::Address a,
                                                               std::span<uint8_t> dest) override {
    {
      std::lock_guard lock(mutex);
      read.insert(a);
    }
    auto task = HookStore::get_into(p, a, dest);
    co_return co_await std::move(task);
  }
  bool was_read(const brel_storage::Address& a) {
    std::lock_guard lock(mutex);
    return read.contains(a);
  }
};

TEST(FileMetadataWarmUp, NodeBlockFetchReadsTheFileMetadataBlock) {
  auto store = std::make_shared<RecordingStore>();
  auto made = std::make_shared<im::Repository>(store, brel_storage::fragment::Partition{1});
  made->retry_sleep = read_test::no_sleep();
  const im::RepositoryRef repo = made;

  // A stored tree of two blocks whose block 1 has a node and a file-metadata block.
  st::StateRef s = State::create();
  ASSERT_TRUE(run(State::read_tree_header(s, repo)));
  ASSERT_TRUE(s->update_tree_header([](st::TreeHeader& t) { t.set_block_count(2); }));
  auto block = run(State::block(s, repo, 1));
  ASSERT_TRUE(block);
  {
    auto guard = (*block)->write_lock();
    node::Node n = (*block)->entry(1);
    n.size = 5;
    (*block)->set_entry(guard, 1, n);
    (*block)->modified = true;
  }
  s->track_dirty_block(*block, 1);
  auto metadata = run(State::load_file_metadata(s, repo, 1));
  ASSERT_TRUE(metadata);
  {
    std::unique_lock guard((*metadata)->lock);
    std::memset((*metadata)->buffer.data() + st::kBlockTableHeaderBytes, 0x5A, st::kBlockTableEntryBytes);
    (*metadata)->flag = true;
  }
  s->track_dirty_file_metadata_block(*metadata, 1);
  s->mark_modified();
  auto written = run(st::write_all(s, repo));
  ASSERT_TRUE(written) << error_text(written);

  struct Case {
    const char* name;
    bool permits_free;
  } cases[] = {{"a permit free: warmed", true}, {"no permit free: skipped", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = run(State::load(repo, *written));
    ASSERT_TRUE(loaded);
    auto list = run(State::read_file_metadata_block_list(*loaded, repo));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    const brel_storage::Address wanted = (*list)[1];
    {
      std::lock_guard lock(store->mutex);
      store->read.clear();
    }
    std::optional<brel_base::sync::SemaphorePermit> all;
    if (!c.permits_free) all = st::task_permits()->try_acquire_now(st::kStateTaskPermits);
    auto fetched = run(State::block(*loaded, repo, 1));
    ASSERT_TRUE(fetched) << error_text(fetched);
    EXPECT_EQ((*fetched)->read_entry(1).size, 5u);
    EXPECT_EQ(store->was_read(wanted), c.permits_free);
    all.reset();
    // The warm-up gave its permit back.
    auto every = st::task_permits()->try_acquire_now(st::kStateTaskPermits);
    EXPECT_TRUE(every.has_value());
  }
}

}  // namespace

}  // namespace state_prefetch_test_cases
