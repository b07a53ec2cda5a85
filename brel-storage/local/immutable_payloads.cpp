#include "brel-storage/local/immutable_payloads.h"

#include <chrono>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/local/immutable_store_files.h"
#include "brel-storage/local/kept_alive.h"
#include "brel-storage/log_targets.h"
#include "brel-storage/packstore.h"

namespace brel_storage::local::immutable_store {

namespace {

using brel_error_set::Internal;
using brel_error_set::StoreClientError;
using brel_error_set::Traced;
template <class T>
using IRes = brel_error_set::Result<T, Internal>;

std::optional<std::string> oversized_text(const ImmutableData& d) {
  if (d.size_payload <= FRAGMENT_SIZE_THRESHOLD) return std::nullopt;
  return fmt::format("payload size {} exceeds FRAGMENT_SIZE_THRESHOLD {}", d.size_payload, FRAGMENT_SIZE_THRESHOLD);
}

}  // namespace

brel_error_set::Result<void, StoreClientError> check_entry_sizes(const fragment::Fragment& h, const fragment::Address& address) {
  auto damaged = [&](std::string what) {
    return std::unexpected(Traced<StoreClientError>::from_message(
        fmt::format("Damaged immutable store entry for {}: {}", fragment::to_string(address), what)));
  };
  if (h.is_list()) {
    const uint64_t entries = h.size_payload / fragment_list::ENTRY_SIZE;
    if (entries == 0) return damaged(fmt::format("fragment list of {} bytes holds no entry", h.size_payload));
    if (h.size_content < entries)
      return damaged(fmt::format("fragment list of {} entries stands for {} bytes of content", entries, h.size_content));
  } else if (!h.is_compressed() && h.size_content != h.size_payload) {
    return damaged(fmt::format("uncompressed fragment size_content {} differs from size_payload {}", h.size_content,
                               h.size_payload));
  }
  return {};
}

std::optional<Traced<Internal>> oversized_payload(const ImmutableData& d) {
  auto text = oversized_text(d);
  if (!text) return std::nullopt;
  return Traced<Internal>::from_message(std::move(*text));
}

asio::awaitable<IRes<Bytes>> load_payload(Packstore& packstore, const ImmutableData& data, bool* transient) {
  if (data.pack_file == 0) co_return std::unexpected(Traced<Internal>::from_message("Load failed, no data stored locally"));
  // No payload the store writes is larger; a damaged entry must not size an allocation.
  if (auto text = oversized_text(data))
    co_return std::unexpected(Traced<Internal>::from_message("Load failed, " + *text));
  BREL_CO_TRY_CTX(auto payload, co_await packstore.read(data.pack_file, data.pack_offset, data.size_payload, transient),
                  "Read from packstore failed");
  co_return std::move(payload);
}

asio::awaitable<uint64_t> total_pack_size(Index& index) {
  uint64_t total = 0;
  for (uint32_t g = 0; g < index.group_count(); ++g) {
    auto r = co_await index.group(g).packstore->size();
    if (r) total += *r;
  }
  co_return total;
}

asio::awaitable<bool> upgrade_bucket(Index& index, uint32_t g, uint32_t b, Packstore& old_packstore) {
  Group& group = index.group(g);
  BucketSlot& slot = group.slot(b);
  auto excl = co_await slot.lock.exclusive();
  auto group_size = co_await group.packstore->size();
  if (!slot.bucket.needs_pack_upgrade && (!group_size || *group_size > 0)) {
    // Without a measure the bucket's locations may already be in the group's pack store:
    // they must not be read from the old one.
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Ignore upgrade of packstore for bucket {} {}, already upgraded", g, b);
    co_return true;
  }
  if (!slot.bucket.needs_pack_upgrade && slot.bucket.entries.empty()) co_return true;
  bool complete = true;
  std::optional<ImmutableStoreEntry> last;
  const std::vector<uint32_t> order = slot.bucket.index;
  for (uint32_t number : order) {
    auto& e = slot.bucket.entries[number];
    if (e.data.pack_file == 0) continue;
    if (last && last->hash == e.hash) {
      e.data.pack_file = last->data.pack_file;
      e.data.pack_offset = last->data.pack_offset;
      e.data.size_payload = last->data.size_payload;
      e.data.flags = (last->data.flags & kPayloadBits) | (e.data.flags & kStoreBits);
      continue;
    }
    bool transient = false;
    auto payload = co_await load_payload(old_packstore, e.data, &transient);
    if (!payload) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to read payload from old packstore in upgrade: {}", payload.error().to_string());
      if (transient) complete = false;
      e.data.pack_file = 0;
      e.data.pack_offset = 0;
      continue;
    }
    auto stored = co_await group.packstore->store(*payload);
    if (!stored) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to write payload to group packstore in upgrade: {}", stored.error().to_string());
      complete = false;
      e.data.pack_file = 0;
      e.data.pack_offset = 0;
      continue;
    }
    e.data.pack_file = stored->first;
    e.data.pack_offset = static_cast<uint32_t>(stored->second);
    last = e;
  }
  if (!complete) {
    // A payload that could not be moved for a passing cause stays only in the old pack
    // store: the bucket file keeps its old form so the next opening moves it again, and
    // this session serves the bucket's unmoved entries as having no local payload.
    BREL_LOG_WARN(log_targets::kImmutableStore, "Upgrade of bucket {} {} incomplete, keeping the old packstore for the next opening", g, b);
    co_return false;
  }
  group.dirty[b].store(1);
  excl.release();
  co_return co_await index.save_bucket(g, b, true);
}

asio::awaitable<brel_error_set::Result<void, StoreClientError>> upgrade_old_packstore(Index& index,
                                                                                 std::shared_ptr<const void> keep) {
  using Clock = std::chrono::steady_clock;
  const Path root = *index.root();
  auto start = Clock::now();
  auto old_packstore = Packstore::create(root, 1, nullptr, {}, index.file_system());
  auto total = co_await old_packstore->size();
  if (!total) {
    // The old pack files hold the only local copies of their payloads: keep them.
    BREL_LOG_WARN(log_targets::kImmutableStore, "Cannot measure the old packstore, upgrade postponed: {}", total.error().to_string());
    co_return brel_error_set::Result<void, StoreClientError>{};
  }
  if (*total == 0) {
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Ignore upgrade of packstore, old packstore is empty");
    (void)co_await remove_old_pack_dir(root, index.file_system());
    co_return brel_error_set::Result<void, StoreClientError>{};
  }
  BREL_LOG_WARN(log_targets::kImmutableStore, "Upgrading old global packfiles to new group packfiles");
  auto executor = co_await asio::this_coro::executor;
  bool all_moved = true;
  for (uint32_t g = 0; g < index.group_count(); ++g) {
    uint64_t level = index.group(g).level.load();
    std::mutex mutex;
    brel_base::sync::Latch latch(level);
    for (uint32_t b = 0; b < level; ++b) {
      asio::co_spawn(executor, kept_alive(keep, kept_alive(old_packstore, upgrade_bucket(index, g, b, *old_packstore))),
                     [&](std::exception_ptr e, bool moved) {
        {
          std::lock_guard lock(mutex);
          if (e || !moved) all_moved = false;
        }
        latch.done();
      });
    }
    co_await latch.wait();
  }
  if (!all_moved) {
    BREL_LOG_WARN(log_targets::kImmutableStore, "Packstore upgrade incomplete, the old packstore stays until the next opening");
    co_return brel_error_set::Result<void, StoreClientError>{};
  }
  BREL_CO_CHECK_CTX(co_await remove_old_pack_dir(root, index.file_system()), "Failed to remove old packstore directory");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  BREL_LOG_WARN(log_targets::kImmutableStore, "Packstore upgraded in {:.2f}s", seconds);
  co_return brel_error_set::Result<void, StoreClientError>{};
}

}  // namespace brel_storage::local::immutable_store
