// Helpers of the revision state tests: an in-memory content store whose stores can be
// failed, watched or interrupted, and a repository over it.
#pragma once

#include "brel-storage/tests/read_test_util.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-revision/state_object.h"
#include "brel-revision/state_writer.h"

namespace state_test {

namespace es = brel_error_set;
namespace im = brel_revision::immutable;
namespace st = brel_revision::state;
using brel_storage::Bytes;
using read_test::run;

// The memory store, with hooks on every stored fragment.
class HookStore : public read_test::MemoryStore {
 public:
  // Fails the store of a fragment when it answers true.
  std::function<bool(const brel_storage::Fragment&)> fail;
  // Runs (on the storing task) before each store.
  std::function<void(const brel_storage::Fragment&)> before;
  // Each store waits this long, letting other tasks run meanwhile.
  std::chrono::milliseconds delay{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  // As the local store answers: AddressNotFound for a missing item.
  asio::awaitable<brel_storage::StoreResult<GetInto>> get_into(brel_storage::Partition p, brel_storage::Address a,
                                                               std::span<uint8_t> dest) override {
    {
      std::lock_guard lock(mutex);
      if (entries.find({p, a}) == entries.end())
        co_return std::unexpected(
            es::Traced<es::StoreClientError>::make(es::AddressNotFound{brel_storage::raw_address(a)}));
    }
    auto task = MemoryStore::get_into(p, a, dest);
    co_return co_await std::move(task);
  }

  // Answers a full match with the header and payload held, NotFound for anything else;
  // each answer waits `delay`.
  std::atomic<int> queries_in_flight{0};
  std::atomic<int> most_queries_in_flight{0};
  asio::awaitable<brel_storage::StoreResult<brel_storage::StoredMetadata>> metadata(brel_storage::Partition p,
                                                                                    brel_storage::Address a) override {
    const int now = ++queries_in_flight;
    int seen = most_queries_in_flight.load();
    while (now > seen && !most_queries_in_flight.compare_exchange_weak(seen, now)) {
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    --queries_in_flight;
    auto held = find(p, a);
    if (!held) co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
    co_return brel_storage::StoredMetadata{held->fragment, held->payload, brel_storage::MatchFull};
  }

  asio::awaitable<brel_storage::StoreResult<void>> store(brel_storage::Partition p, brel_storage::Address a,
                                                         brel_storage::Fragment f, std::optional<Bytes> payload,
                                                         bool overwrite) override {
    if (before) before(f);
    if (fail && fail(f))
      co_return std::unexpected(es::Traced<es::StoreClientError>::from_message("store refused"));
    const int now = ++in_flight;
    int seen = most_in_flight.load();
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    --in_flight;
    auto task = MemoryStore::store(p, a, f, std::move(payload), overwrite);
    co_return co_await std::move(task);
  }
};

struct Fixture {
  std::shared_ptr<HookStore> store = std::make_shared<HookStore>();
  im::RepositoryRef repo = [this] {
    auto r = std::make_shared<im::Repository>(store, brel_storage::fragment::Partition{1});
    r->retry_sleep = read_test::no_sleep();
    return std::shared_ptr<const im::Repository>(r);
  }();

  // Stores bytes as the state stores its items; their hash.
  st::Hash put(std::span<const std::uint8_t> bytes) {
    auto written = run(im::write_content(st::item_write_options(*repo, false, false), repo, Bytes::copy_of(bytes), {}));
    EXPECT_TRUE(written) << written.error().to_string();
    return written->address.hash;
  }
  st::StateResult<st::StateRef> load(const st::Hash& hash) { return run(st::State::load(repo, hash)); }
  st::StateResult<st::Hash> write(const st::StateRef& state) { return run(st::write_all(state, repo)); }
};

template <class T>
void put_le(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline st::Hash hash_of(std::uint8_t fill) {
  st::Hash h;
  h.fill(fill);
  return h;
}

// The error's display text followed by every message of its trace.
template <class T, class E>
std::string error_text(const std::expected<T, es::Traced<E>>& r) {
  std::string out = r.error().to_string();
  for (const auto& location : r.error().trace.locations)
    if (location.context) out += " / " + std::string(location.context.view());
  return out;
}

}  // namespace state_test
