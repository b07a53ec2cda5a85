#include "brel-revision/metadata_lookup.h"

#include <cstring>
#include <string>
#include <utility>

#include "brel-revision/state_lookup.h"
#include "brel-revision/state_object.h"

namespace brel_revision::metadata {

namespace es = brel_error_set;

namespace {

struct Holder {
  state::Repository repository;
  state::StateRef state;
  std::uint32_t node = 0;
};

// The state that holds the node at the path, starting from `state`; none when the lookup
// fails or names the root or no node.
asio::awaitable<std::optional<Holder>> holder_of(state::Repository repository, state::StateRef state,
                                                 std::string path) {
  auto find = state::State::find_path(state, repository, path, 0);
  auto found = co_await std::move(find);
  if (!found || found->is_none()) co_return std::nullopt;
  const auto node = static_cast<std::uint32_t>(found->node);
  if (node == 0 || node == 0xFFFFFFFF) co_return std::nullopt;
  auto read = state::read_node_ref(repository, state, *found);
  auto held = co_await std::move(read);
  if (!held) co_return std::nullopt;
  co_return Holder{std::move(held->first), std::move(held->second), node};
}

// The same in the state stored under `hash`; none for the zero hash or a state that
// cannot be loaded.
asio::awaitable<std::optional<Holder>> holder_in_stored(state::Repository repository, Hash hash, std::string path) {
  if (hash == Hash{}) co_return std::nullopt;
  auto load = state::State::load(repository, hash);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::nullopt;
  auto task = holder_of(std::move(repository), std::move(*loaded), std::move(path));
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<LookupResult<std::optional<Metadata>>> find_file_metadata(immutable::RepositoryRef repository,
                                                                          Hash state_hash,
                                                                          util::path::SharedNodePath path) {
  const std::string text(path.as_str());
  auto load = state::State::load(repository, state_hash);
  BREL_CO_TRY_CTX(const state::StateRef own, co_await std::move(load), "deserializing state");

  auto in_own = holder_of(repository, own, text);
  std::optional<Holder> holder = co_await std::move(in_own);
  if (!holder) {
    auto in_parent = holder_in_stored(repository, own->parent(), text);
    holder = co_await std::move(in_parent);
  }
  if (!holder) {
    auto in_other = holder_in_stored(repository, own->other_parent(), text);
    holder = co_await std::move(in_other);
  }
  if (!holder) co_return es::fail<es::MetadataError>(es::FileNotFound{text});

  const std::uint64_t index = holder->node / node::kSlotsPerBlock;
  auto block_task = state::State::load_file_metadata(holder->state, holder->repository, index);
  BREL_CO_TRY_CTX(const state::FileMetadataBlockHandle block, co_await std::move(block_task),
                  "deserializing metadata block");
  const state::FileMetadataEntry entry = block->read_entry(holder->node % node::kSlotsPerBlock);
  Hash hash{};
  std::memcpy(hash.data(), entry.data(), hash.size());
  if (hash == Hash{}) co_return std::nullopt;

  auto read = read_metadata(holder->repository, hash);
  BREL_CO_TRY_CTX(Metadata metadata, co_await std::move(read), "deserializing metadata");
  co_return std::optional<Metadata>(std::move(metadata));
}

}  // namespace brel_revision::metadata
