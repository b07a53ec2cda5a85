#include "brel-revision/os_listing.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel-io/metadata.h"
#include "brel-revision/util/fs.h"
#include "brel-storage/hash.h"

namespace brel_revision::os_listing {

namespace es = brel_error_set;

namespace {

std::atomic<PathIgnoreReporter> g_path_ignore_reporter{nullptr};

void report_unusable_name(const SharedNodePath& directory, const std::string& raw_name) {
  const std::string path = util::fs::join_text(directory.as_str(), brel_base::text::lossy_utf8(raw_name));
  BREL_LOG_WARN(kLogTarget, "Skipping directory entry whose name is not text: {}", path);
  if (auto reporter = g_path_ignore_reporter.load(std::memory_order_acquire)) reporter(path);
}

}  // namespace

void set_path_ignore_reporter(PathIgnoreReporter reporter) {
  g_path_ignore_reporter.store(reporter, std::memory_order_release);
}

asio::awaitable<fs::ProviderResult<DirectoryReader>> DirectoryReader::open(fs::FilesystemProviderRef provider,
                                                                           SharedNodePath directory,
                                                                           bool keep_links) {
  auto pending = provider->read_dir(directory);
  auto opened = co_await std::move(pending);
  if (!opened) {
    auto error = std::move(opened.error());
    error.push_context(fmt::format("Failed to list directory files in {}", directory.as_str()));
    co_return std::unexpected(std::move(error));
  }
  co_return DirectoryReader(std::move(*opened), std::move(directory), keep_links);
}

asio::awaitable<std::optional<DirectoryEntry>> DirectoryReader::next() {
  for (;;) {
    auto pending = listing_.next_item();
    std::optional<brel_io::DirItem> item = co_await std::move(pending);
    if (!item) co_return std::nullopt;
    // A record the listing could not read is passed over without a message.
    if (!*item) continue;
    brel_io::DirEntry& raw = **item;
    const bool is_link = raw.followed || (raw.metadata && raw.metadata->is_symlink());
    if (is_link && !keep_links_) continue;
    if (!is_link && !raw.metadata) continue;
    if (!brel_base::text::is_valid_utf8(raw.name)) {
      ++unusable_;
      report_unusable_name(directory_, raw.name);
      continue;
    }
    DirectoryEntry entry;
    entry.name_hash = brel_storage::name_hash(raw.name);
    entry.name = std::move(raw.name);
    if (is_link) {
      entry.kind = EntryKind::Link;
    } else if (raw.metadata->is_dir()) {
      entry.kind = EntryKind::Directory;
    } else {
      entry.kind = EntryKind::File;
      entry.size = raw.metadata->size;
      entry.mtime = util::fs::unix_millis(raw.metadata->last_write_time);
      const auto executable = fs::executable_of(*raw.metadata);
      entry.mode_hint = executable ? (*executable ? 1 : 0) : 2;
    }
    co_return entry;
  }
}

asio::awaitable<fs::ProviderResult<std::vector<DirectoryEntry>>> list_directory_entries(
    fs::FilesystemProviderRef provider, SharedNodePath directory) {
  auto opening = DirectoryReader::open(std::move(provider), std::move(directory));
  BREL_CO_TRY(auto reader, co_await std::move(opening));
  std::vector<DirectoryEntry> entries;
  for (;;) {
    auto step = reader.next();
    auto entry = co_await std::move(step);
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  co_return entries;
}

// ---------------------------------------------------------------------------------------
// ChildIndex

ChildIndex ChildIndex::make(std::vector<std::pair<std::uint32_t, std::uint64_t>> children) {
  ChildIndex index;
  index.ids_.reserve(children.size());
  index.records_.reserve(children.size());
  for (std::uint32_t k = 0; k < children.size(); ++k) {
    index.ids_.push_back(children[k].first);
    index.records_.push_back(Record{children[k].second, k, children[k].first});
  }
  std::sort(index.records_.begin(), index.records_.end(), [](const Record& a, const Record& b) {
    return std::tie(a.name_hash, a.position, a.node) < std::tie(b.name_hash, b.position, b.node);
  });
  return index;
}

std::optional<std::uint32_t> ChildIndex::take(std::uint64_t name_hash) {
  auto it = std::lower_bound(records_.begin(), records_.end(), name_hash,
                             [](const Record& r, std::uint64_t h) { return r.name_hash < h; });
  for (; it != records_.end() && it->name_hash == name_hash; ++it) {
    std::uint32_t& id = ids_[it->position];
    if (id == node::kNoNode) continue;
    const std::uint32_t found = id;
    id = node::kNoNode;
    return found;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ChildIndex::find_any(std::uint64_t name_hash) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), name_hash,
                             [](const Record& r, std::uint64_t h) { return r.name_hash < h; });
  if (it == records_.end() || it->name_hash != name_hash) return std::nullopt;
  return it->node;
}

std::vector<std::uint32_t> ChildIndex::untaken() const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : ids_) {
    if (id != node::kNoNode) out.push_back(id);
  }
  return out;
}

namespace {

// The walk over children added since the snapshot: from the directory's current first
// child up to the snapshot's first child.
asio::awaitable<state::StateResult<std::optional<std::uint32_t>>> search_new_children(
    state::StateRef state, state::Repository repository, const ChildIndex& index, std::uint64_t name_hash,
    std::uint32_t directory) {
  using Found = std::optional<std::uint32_t>;
  auto reading = state::State::node(state, repository, directory);
  BREL_CO_TRY(node::Node dir, co_await std::move(reading));
  if ((dir.flags & (node::NodeFlags::File | node::NodeFlags::Link)) != 0) co_return Found();
  node::CycleDetector detector = node::CycleDetector::starting_at(directory);
  std::uint32_t current = dir.child;
  node::NodeBlockHandle block;
  std::uint64_t block_index = 0;
  while (current != 0 && current != node::kNoNode) {
    if (index.has_children() && current == index.first_child()) break;
    const std::uint64_t wanted = current / node::kSlotsPerBlock;
    if (!block || block_index != wanted) {
      auto fetching = state::State::block(state, repository, wanted);
      BREL_CO_TRY(block, co_await std::move(fetching));
      block_index = wanted;
    }
    const node::Node child = block->read_entry(current % node::kSlotsPerBlock);
    BREL_CO_CHECK(node::check_child_link(child, current, directory, detector));
    if (child.name_hash == name_hash) co_return Found(current);
    current = child.sibling;
  }
  co_return Found();
}

}  // namespace

asio::awaitable<state::StateResult<std::optional<std::uint32_t>>> find_child(state::StateRef state,
                                                                             state::Repository repository,
                                                                             ChildIndex& index,
                                                                             std::uint64_t name_hash,
                                                                             std::uint32_t directory) {
  using Found = std::optional<std::uint32_t>;
  if (auto taken = index.take(name_hash)) co_return Found(*taken);
  auto searching = search_new_children(std::move(state), std::move(repository), index, name_hash, directory);
  BREL_CO_TRY_CTX(Found added, co_await std::move(searching), "Failed to search the directory node children");
  if (added) co_return added;
  co_return index.find_any(name_hash);
}

}  // namespace brel_revision::os_listing
