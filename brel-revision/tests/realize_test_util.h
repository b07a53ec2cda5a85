// Helpers of the realization tests: a state whose file nodes have stored content, change
// records built from its nodes, a temporary working tree and an event recorder.
#pragma once

#include "brel-revision/tests/state_tree_test_util.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/realize.h"

namespace realize_test {

using namespace state_test;
namespace bfs = brel_revision::fs;
namespace rz = brel_revision::realize;
namespace stdfs = std::filesystem;
using brel_revision::util::path::SharedNodePath;
using st::DiffEntry;
using st::DiffKind;
using st::DiffSide;
using F = node::NodeFlags;

// Every event of a realization, in arrival order.
class Recorder : public rz::RealizeEvents {
 public:
  void sync_file(const rz::SyncFileEvent& event) override {
    std::lock_guard lock(mutex_);
    files_.push_back(event);
  }
  void sync_progress(const rz::SyncProgressData& progress) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(progress);
  }
  std::vector<rz::SyncFileEvent> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }
  std::vector<rz::SyncProgressData> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::string> file_paths() const {
    std::vector<std::string> out;
    for (const auto& f : files()) out.push_back(f.path);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<rz::SyncFileEvent> files_;
  std::vector<rz::SyncProgressData> progress_;
};

// A state with nodes placed by path: directories are made on the way.
struct PathTree {
  Tree t;
  std::uint32_t next_id = 1;
  std::map<std::string, std::uint32_t> ids;

  std::uint32_t parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return 0;
    return directory(path.substr(0, slash));
  }
  std::uint32_t directory(std::string_view path) {
    if (auto it = ids.find(std::string(path)); it != ids.end()) return it->second;
    const std::uint32_t parent = parent_of(path);
    const std::uint32_t id = next_id++;
    const auto slash = path.rfind('/');
    t.add(id, parent, slash == std::string_view::npos ? path : path.substr(slash + 1));
    ids[std::string(path)] = id;
    return id;
  }
  std::uint32_t file(std::string_view path, std::string_view content) {
    const std::uint32_t parent = parent_of(path);
    const std::uint32_t id = next_id++;
    const auto slash = path.rfind('/');
    t.add(id, parent, slash == std::string_view::npos ? path : path.substr(slash + 1), F::File);
    const Bytes bytes = Bytes::copy_of(content);
    auto leaf = read_test::make_leaf(bytes.span(), brel_storage::fragment::Context{4, 5, 6}, false);
    t.f.store->put(brel_storage::fragment::Partition{1}, leaf.address, leaf.fragment, leaf.payload);
    t.change(id, [&](node::Node& n) {
      n.size = bytes.size();
      n.address = leaf.address;
    });
    ids[std::string(path)] = id;
    return id;
  }
  std::uint32_t id(std::string_view path) const { return ids.at(std::string(path)); }

  DiffSide side(std::string_view path) {
    const std::uint32_t i = id(path);
    return DiffSide::of_node(t.f.repo, t.state, SharedNodePath::from_text(path), i, t.entry(i));
  }
  DiffSide absent(std::string_view path) {
    return DiffSide::absent(t.f.repo, t.state, SharedNodePath::from_text(path));
  }
};

inline DiffEntry change(DiffKind kind, DiffSide old_side, DiffSide new_side) {
  DiffEntry e;
  e.kind = kind;
  e.old_side = std::move(old_side);
  e.new_side = std::move(new_side);
  return e;
}

// A working tree in a temporary folder.
struct WorkTree {
  brel_base::test_support::TempDir dir;
  bfs::FilesystemProviderRef provider =
      std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{dir.path()});

  stdfs::path root() const { return dir.path(); }
  void put(std::string_view path, std::string_view content) {
    stdfs::create_directories((root() / path).parent_path());
    brel_base::test_support::write_text(root() / path, content);
  }
  void mkdir(std::string_view path) { stdfs::create_directories(root() / path); }
  bool exists(std::string_view path) const { return stdfs::exists(stdfs::symlink_status(root() / path)); }
  std::string text(std::string_view path) const { return brel_base::test_support::read_text(root() / path); }
};

// The error's text and every message of its trace.
template <class E>
std::string all_text(const es::Traced<E>& e) {
  std::string out = e.to_string();
  for (const auto& l : e.trace.locations) {
    if (l.context) out += fmt::format(" | {}", l.context.view());
  }
  return out;
}

}  // namespace realize_test
