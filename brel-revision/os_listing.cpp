#include "brel-revision/os_listing.h"

#include <sys/stat.h>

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

void report_skipped(const SharedNodePath& directory, const std::string& raw_name, std::string_view why) {
  const std::string path = util::fs::join_text(directory.as_str(), brel_base::text::lossy_utf8(raw_name));
  BREL_LOG_WARN(kLogTarget, "Skipping directory entry {}: {}", why, path);
  if (auto reporter = g_path_ignore_reporter.load(std::memory_order_acquire)) reporter(path);
}

// Neither a regular file nor a directory (a link is told apart before): a pipe, a socket or
// a device. A type the listing did not report counts as a file.
bool is_special_file(const brel_io::Metadata& metadata) {
  const std::uint32_t type = metadata.mode & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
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
      report_skipped(directory_, raw.name, "whose name is not text");
      continue;
    }
    // Names no node may carry and entries no node can stand for are passed over here, in
    // the one listing that staging and status share, so that both see the same tree.
    if (!node::check_name_for_store(raw.name)) {
      ++unusable_;
      report_skipped(directory_, raw.name, "whose name cannot be recorded");
      continue;
    }
    if (!is_link && !raw.metadata->is_dir() && is_special_file(*raw.metadata)) {
      ++unusable_;
      report_skipped(directory_, raw.name, "that is not a regular file, a directory or a symbolic link");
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
    fs::FilesystemProviderRef provider, SharedNodePath directory, bool keep_links) {
  auto opening = DirectoryReader::open(std::move(provider), std::move(directory), keep_links);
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

std::vector<ChildIndex::Record> ChildIndex::with_hash(std::uint64_t name_hash) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), name_hash,
                             [](const Record& r, std::uint64_t h) { return r.name_hash < h; });
  auto end = it;
  while (end != records_.end() && end->name_hash == name_hash) ++end;
  return std::vector<Record>(it, end);
}

std::vector<std::uint32_t> ChildIndex::untaken() const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : ids_) {
    if (id != node::kNoNode) out.push_back(id);
  }
  return out;
}

namespace {

// Whether the node's stored name equals `name` ignoring letter case.
asio::awaitable<state::StateResult<bool>> same_name(const state::StateRef& state, const state::Repository& repository,
                                                    std::uint32_t id, std::string_view name) {
  auto naming = state::State::node_name_owned(state, repository, id);
  BREL_CO_TRY(const std::string stored, co_await std::move(naming));
  if (stored.size() == name.size() && stored == name) co_return true;
  std::string a;
  std::string b;
  util::path::append_lowercase(a, stored);
  util::path::append_lowercase(b, name);
  co_return a == b;
}

// The walk over children added since the snapshot: from the directory's current first
// child up to the snapshot's first child.
asio::awaitable<state::StateResult<std::optional<std::uint32_t>>> search_new_children(
    state::StateRef state, state::Repository repository, const ChildIndex& index, std::uint64_t name_hash,
    std::uint32_t directory, std::string_view name) {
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
    if (child.name_hash == name_hash) {
      auto confirming = same_name(state, repository, current, name);
      BREL_CO_TRY(const bool same, co_await std::move(confirming));
      if (same) co_return Found(current);
    }
    current = child.sibling;
  }
  co_return Found();
}

}  // namespace

asio::awaitable<state::StateResult<std::optional<std::uint32_t>>> find_child(state::StateRef state,
                                                                             state::Repository repository,
                                                                             ChildIndex& index,
                                                                             std::uint64_t name_hash,
                                                                             std::uint32_t directory,
                                                                             std::string_view name) {
  using Found = std::optional<std::uint32_t>;
  std::optional<std::uint32_t> consumed_match;
  for (const ChildIndex::Record& record : index.with_hash(name_hash)) {
    auto confirming = same_name(state, repository, record.node, name);
    BREL_CO_TRY_CTX(const bool same, co_await std::move(confirming), "Failed to search the directory node children");
    if (!same) continue;
    if (!index.consumed(record)) {
      index.consume_at(record);
      co_return Found(record.node);
    }
    if (!consumed_match) consumed_match = record.node;
  }
  auto searching = search_new_children(state, repository, index, name_hash, directory, name);
  BREL_CO_TRY_CTX(Found added, co_await std::move(searching), "Failed to search the directory node children");
  if (added) co_return added;
  co_return consumed_match;
}

}  // namespace brel_revision::os_listing
