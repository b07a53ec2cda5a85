#include "brel-revision/find.h"

#include <cstring>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/branch_head.h"
#include "brel-storage/hash.h"

namespace brel_revision::find {

namespace es = brel_error_set;

namespace {

constexpr char kTarget[] = "brel_revision::find";

bool zero(const Hash& hash) { return state::is_zero(hash); }

// The start of a walk: the given hash, else the server's latest (when allowed and it
// answers), else the local head. Only a head that is there but cannot be read fails.
asio::awaitable<FindResult<Hash>> start_revision(const Access& access, const Search& search) {
  Hash start = search.start;
  if (zero(start) && search.remote_allowed && access.client) {
    auto asked = access.client->latest(access.repository_id, search.branch);
    auto latest = co_await std::move(asked);
    if (latest) start = *latest;
  }
  if (zero(start) && access.branches) {
    auto loading = branch::load_branch_head(access.branches, search.branch);
    auto head = co_await std::move(loading);
    if (head) {
      start = *head;
    } else if (!head.error().inner.is<es::BranchNotFound>()) {
      co_return std::unexpected(es::convert<es::FindError>(std::move(head.error()),
                                                           es::Location::at(std::source_location::current(),
                                                                            "loading branch latest")));
    }
  }
  co_return start;
}

}  // namespace

TransportResult<RevisionClientRef> revision_client(const Access& access) {
  if (!access.client) return es::fail(es::NoRemote{});
  return access.client;
}

std::string hash_text(const Hash& hash) { return brel_storage::fragment::to_hex(hash); }

bool verified(const RevisionItem& item) {
  if (item.state.size() != state::kStateRecordBytes) return false;
  const auto digest = brel_storage::hash::blake3(std::span<const std::uint8_t>(item.state));
  return std::memcmp(digest.data(), item.signature.data(), item.signature.size()) == 0;
}

asio::awaitable<bool> state_present(immutable::RepositoryRef content, Hash revision) {
  auto asked = content->store()->get(content->partition(), state::address_of(revision));
  auto answer = co_await std::move(asked);
  co_return answer.has_value() && answer->payload.has_value();
}

asio::awaitable<std::size_t> store_revision_states(immutable::RepositoryRef content, std::vector<RevisionItem> items) {
  std::size_t written = 0;
  for (RevisionItem& item : items) {
    if (!verified(item)) {
      BREL_LOG_DEBUG(kTarget, "Skipping revision {} whose state does not match it", hash_text(item.signature));
      continue;
    }
    auto writing = immutable::write_content(state::item_write_options(*content, true, true), content,
                                            brel_storage::Bytes::copy_of(item.state), {});
    auto done = co_await std::move(writing);
    if (done) ++written;
  }
  co_return written;
}

asio::awaitable<FindResult<std::vector<Hash>>> find_revisions(AccessRef access, Hash start) {
  std::vector<Hash> list;
  list.reserve(kHistoryBatch);
  Hash current = start;
  while (!zero(current) && list.size() < kHistoryBatch) {
    auto reading = immutable::read_record(access->content, state::address_of(current),
                                          state::read_options(*access->content), state::kStateRecordBytes);
    auto record = co_await std::move(reading);
    if (!record) break;
    auto decoded = state::decode_state_record(record->span());
    if (!decoded) break;
    list.push_back(current);
    current = decoded->hash_at(state::StateRecord::kOffParent);
  }
  if (zero(current) || list.size() >= kHistoryBatch) co_return list;

  BREL_CO_TRY_CTX(RevisionClientRef client, revision_client(*access), "Query remote for revision state history");
  BREL_LOG_DEBUG(kTarget, "Query remote for revision state history");
  auto asking = client->revision_list(access->repository_id, current);
  BREL_CO_TRY_CTX(RevisionBatch batch, co_await std::move(asking), "Query remote for revision state history");
  BREL_LOG_DEBUG(kTarget, "Got {} revisions", batch.items.size());
  // Only a line of checked states joins: an item that fails the check, and everything the
  // server sent after it, is not known to be this revision's history.
  std::size_t usable = 0;
  while (usable < batch.items.size() && verified(batch.items[usable])) ++usable;
  for (std::size_t i = 0; i < usable; ++i) list.push_back(batch.items[i].signature);
  batch.items.resize(usable);
  auto storing = store_revision_states(access->content, std::move(batch.items));
  co_await std::move(storing);
  co_return list;
}

asio::awaitable<FindResult<std::optional<Hash>>> search_revision(AccessRef access, Search search,
                                                                 StepFunction step) {
  auto starting = start_revision(*access, search);
  BREL_CO_TRY(Hash current, co_await std::move(starting));
  BREL_LOG_DEBUG(kTarget, "Find start revision {}", hash_text(current));

  std::uint64_t count = 0;
  while (!zero(current)) {
    ++count;
    if (search.limit && count > *search.limit) co_return es::fail_message("search limit reached");

    auto asking = state_present(access->content, current);
    if (!co_await std::move(asking)) {
      auto fetching = find_revisions(access, current);
      auto fetched = co_await std::move(fetching);
      if (!fetched)
        BREL_LOG_DEBUG(kTarget, "Fetching history of {} failed: {}", hash_text(current), fetched.error().to_string());
    }

    auto loading = state::State::load(access->content, current);
    BREL_CO_TRY_CTX(state::StateRef loaded, co_await std::move(loading), "deserializing state");
    std::optional<metadata::Metadata> block;
    if (search.with_metadata) {
      // A revision without a metadata block has an empty one.
      if (zero(loaded->metadata_address())) {
        block.emplace();
      } else {
        auto reading = metadata::read_metadata(access->content, loaded->metadata_address());
        BREL_CO_TRY_CTX(block, co_await std::move(reading), "deserializing metadata");
      }
    }

    switch (step(current, *loaded, block ? &*block : nullptr)) {
      case Step::Match:
        BREL_LOG_DEBUG(kTarget, "Found matching revision {} after {} iterations", hash_text(current), count);
        co_return current;
      case Step::Continue:
        current = loaded->parent();
        continue;
      case Step::Stop:
        BREL_LOG_DEBUG(kTarget, "\tRevision {} does not match, abort search", hash_text(current));
        current = Hash{};
        break;
    }
  }
  BREL_LOG_DEBUG(kTarget, "Found NO matching revision after {} iterations", count);
  co_return std::nullopt;
}

asio::awaitable<FindResult<Hash>> find_revision(AccessRef access, Search search, StepFunction step) {
  auto searching = search_revision(std::move(access), std::move(search), std::move(step));
  BREL_CO_TRY(std::optional<Hash> found, co_await std::move(searching));
  if (!found) co_return es::fail_message("no revision found");
  co_return *found;
}

namespace {
Search number_search(Id branch, Hash start, bool remote_allowed) {
  Search search;
  search.branch = branch;
  search.start = start;
  search.remote_allowed = remote_allowed;
  return search;
}

StepFunction number_step(std::uint64_t number) {
  return [number](const Hash& revision, const state::State& state, const metadata::Metadata*) {
    const std::uint64_t n = state.revision_number();
    if (n == number) {
      BREL_LOG_DEBUG(kTarget, "Revision number {} match search number {} for revision {}", n, number,
                     hash_text(revision));
      return Step::Match;
    }
    if (n > number) return Step::Continue;
    BREL_LOG_DEBUG(kTarget, "Revision number {} less than search number {} for revision {}", n, number,
                   hash_text(revision));
    return Step::Stop;
  };
}
}  // namespace

asio::awaitable<FindResult<std::optional<Hash>>> search_revision_by_number(AccessRef access, Id branch, Hash start,
                                                                           std::uint64_t number, bool remote_allowed) {
  BREL_LOG_DEBUG(kTarget, "Find revision {}", number);
  auto searching =
      search_revision(std::move(access), number_search(branch, start, remote_allowed), number_step(number));
  co_return co_await std::move(searching);
}

asio::awaitable<FindResult<Hash>> find_revision_by_number(AccessRef access, Id branch, Hash start,
                                                          std::uint64_t number, bool remote_allowed) {
  BREL_LOG_DEBUG(kTarget, "Find revision {}", number);
  auto searching = find_revision(std::move(access), number_search(branch, start, remote_allowed), number_step(number));
  co_return co_await std::move(searching);
}

asio::awaitable<FindResult<Hash>> find_revision_by_metadata(AccessRef access, Id branch, Hash start,
                                                            std::string key, std::optional<std::string> value,
                                                            bool remote_allowed) {
  BREL_LOG_DEBUG(kTarget, "Find revision where {} = {}", key, value ? *value : std::string("<None>"));
  Search search = number_search(branch, start, remote_allowed);
  search.with_metadata = true;
  StepFunction step = [key, value](const Hash& revision, const state::State&, const metadata::Metadata* block) {
    if (block == nullptr) return Step::Continue;
    auto text = block->get_text(key);
    if (!text) return Step::Continue;
    if (!value) {
      BREL_LOG_DEBUG(kTarget, "Metadata match key = {} for revision {}", key, hash_text(revision));
      return Step::Match;
    }
    if (*text != *value) return Step::Continue;
    BREL_LOG_DEBUG(kTarget, "Metadata match {} = {} for revision {}", key, *value, hash_text(revision));
    return Step::Match;
  };
  auto searching = find_revision(std::move(access), std::move(search), std::move(step));
  co_return co_await std::move(searching);
}

}  // namespace brel_revision::find
