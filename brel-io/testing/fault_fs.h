// A file system for fault tests: it passes every call to another one (the native one by
// default), and on request
//   - fails the Nth call of a kind (a write, a rename, a sync, ...) once, as a full disk or
//     a failing device would;
//   - stops at the Nth call of a kind: that call (or, with `after`, the next one) and every
//     later call fails, as if the process had been killed there; what reached the system
//     stays, as it does for a killed process;
//   - loses everything that was not flushed to disk (`drop_unsynced`), as a power loss
//     would: every file written through it goes back to its content at its last sync
//     (empty for a file never synced), every name created, renamed or removed in a
//     directory since that directory's last sync is undone, and every directory that
//     `create_dir_all` made goes, with all it holds, unless the directory above it was
//     synced since;
//   - hands every call to a hook first (`set_hook`), which may fail it with any error.
// Files and directories that existed before the wrapper first touched them count as
// synced with the content they had.
//
// Calls are serialised, so a test sees one order of calls; with several tasks flushing at
// once that order may differ between runs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "brel-io/fs.h"

namespace brel_io::testing {

// The kinds of calls, as faults name them.
enum class FsCall : uint8_t {
  Open,
  Read,
  Write,
  Sync,
  SetLen,
  FileMetadata,
  Close,
  Metadata,
  Rename,
  Remove,
  List,
  CreateDir,
  SyncDir,
};
inline constexpr FsCall kAllFsCalls[] = {FsCall::Open,     FsCall::Read,   FsCall::Write,     FsCall::Sync,
                                         FsCall::SetLen,   FsCall::FileMetadata, FsCall::Close, FsCall::Metadata,
                                         FsCall::Rename,   FsCall::Remove, FsCall::List,      FsCall::CreateDir,
                                         FsCall::SyncDir};

inline const char* fs_call_name(FsCall c) {
  switch (c) {
    case FsCall::Open: return "open";
    case FsCall::Read: return "read";
    case FsCall::Write: return "write";
    case FsCall::Sync: return "sync";
    case FsCall::SetLen: return "set_len";
    case FsCall::FileMetadata: return "file_metadata";
    case FsCall::Close: return "close";
    case FsCall::Metadata: return "metadata";
    case FsCall::Rename: return "rename";
    case FsCall::Remove: return "remove";
    case FsCall::List: return "list";
    case FsCall::CreateDir: return "create_dir";
    case FsCall::SyncDir: return "sync_dir";
  }
  return "?";
}

class FaultFs final : public FileSystem {
 public:
  // Whether a call on this path counts towards a fault (for calls on an open file, the
  // path it was opened with; for a rename, the source).
  using PathFilter = std::function<bool(const std::filesystem::path&)>;

  explicit FaultFs(FsRef inner = native_file_system()) : inner_(std::move(inner)) {}

  // The Nth call of `kind` from now on (1 = the next), among those on paths that pass
  // `filter`, fails with EIO without doing anything; later calls go through.
  void fail_nth(FsCall kind, uint64_t n, PathFilter filter = {}) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{kind, n, std::move(filter), false, false, false, 0});
  }
  // The process stops at the Nth call of `kind`: that call fails without doing anything
  // (with `after`: completes), and every later call of any kind fails.
  void stop_at(FsCall kind, uint64_t n, bool after = false, PathFilter filter = {}) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{kind, n, std::move(filter), true, after, false, 0});
  }
  // The same at the Nth call of any kind (among those that pass `filter`).
  void stop_at_call(uint64_t n, PathFilter filter = {}) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{FsCall::Open, n, std::move(filter), true, false, true, ~0u});
  }
  // The same at the Nth call of any of `kinds`. Stopping before a call that changes
  // nothing on disk leaves what stopping before the next changing call leaves, so a test
  // that stops at every call may count only the changing ones.
  void stop_at_call_of(std::initializer_list<FsCall> kinds, uint64_t n, PathFilter filter = {}) {
    uint32_t mask = 0;
    for (FsCall k : kinds) mask |= 1u << static_cast<unsigned>(k);
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{FsCall::Open, n, std::move(filter), true, false, true, mask});
  }
  // Called (under the wrapper's lock) with every call's kind and path before the call is
  // made; an error fails the call without doing it. Counts and rules apply first.
  using Hook = std::function<std::optional<IoError>(FsCall, const std::filesystem::path&)>;
  void set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Called (under the wrapper's lock) when the stop takes place; a test that runs in a
  // process of its own may end the process there.
  void on_stop(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(f);
  }
  // Whether a fault took place (a failed call or the stop).
  bool fault_hit() const {
    std::lock_guard lock(mutex_);
    return hit_;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Calls of a kind so far.
  uint64_t calls(FsCall kind) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<size_t>(kind)];
  }
  uint64_t total_calls() const {
    std::lock_guard lock(mutex_);
    uint64_t n = 0;
    for (auto c : counts_) n += c;
    return n;
  }

  // Loses everything not flushed to disk (see the top of this file). Afterwards the
  // files are as a power loss at this moment would leave them, and everything counts as
  // synced again.
  void drop_unsynced() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    for (const auto& [name, binding] : durable_names_) {
      if (!binding) {
        std::filesystem::remove(name, ec);
        continue;
      }
      const auto& content = nodes_.at(*binding);
      std::ofstream(name, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // A directory goes with everything in it (a parent sorts before what it holds).
    for (const auto& dir : new_dirs_) std::filesystem::remove_all(dir, ec);
    new_dirs_.clear();
    durable_names_.clear();
    nodes_.clear();
    ino_ids_.clear();
    fd_paths_.clear();
  }

  IoResult<OwnedFd> open(const std::filesystem::path& path, const OpenRequest& req) override {
    std::lock_guard lock(mutex_);
    const auto p = path.lexically_normal();
    if (auto e = enter(FsCall::Open, p)) return fail(std::move(*e));
    const bool may_change = req.write && (req.create || req.create_new || req.truncate);
    const bool existed = stat_ino(p).has_value();
    if (may_change) track_name(p);
    if (req.write && existed) (void)id_of_path(p);  // the content before a truncation
    auto fd = inner_->open(path, req);
    if (!fd) return leave(std::move(fd));
    if (req.write) {
      if (auto ino = stat_fd_ino(fd->get())) {
        if (!existed) {
          const uint64_t id = next_id_++;
          nodes_[id] = {};
          ino_ids_[*ino] = id;
        }
      }
    }
    fd_paths_[fd->get()] = p;
    return leave(std::move(fd));
  }
  IoResult<size_t> read_at(int fd, std::span<std::byte> dst, uint64_t offset) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::Read, fd_path(fd))) return fail(std::move(*e));
    return leave(inner_->read_at(fd, dst, offset));
  }
  IoResult<void> write_all_at(int fd, std::span<const std::byte> data, uint64_t offset) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::Write, fd_path(fd))) return fail(std::move(*e));
    (void)id_of_fd(fd);
    return leave(inner_->write_all_at(fd, data, offset));
  }
  IoResult<void> sync(int fd) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::Sync, fd_path(fd))) return fail(std::move(*e));
    auto r = inner_->sync(fd);
    if (r) {
      const uint64_t id = id_of_fd(fd);
      nodes_[id] = content_of_fd(fd);
    }
    return leave(std::move(r));
  }
  IoResult<void> set_len(int fd, uint64_t len) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::SetLen, fd_path(fd))) return fail(std::move(*e));
    (void)id_of_fd(fd);
    return leave(inner_->set_len(fd, len));
  }
  IoResult<Metadata> file_metadata(int fd) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::FileMetadata, fd_path(fd))) return fail(std::move(*e));
    return leave(inner_->file_metadata(fd));
  }
  IoResult<void> close_written(OwnedFd fd) override {
    std::lock_guard lock(mutex_);
    const int raw = fd.get();
    const auto p = fd_path(raw);
    fd_paths_.erase(raw);
    if (auto e = enter(FsCall::Close, p)) return fail(std::move(*e));  // closed all the same
    return leave(inner_->close_written(std::move(fd)));
  }

  IoResult<Metadata> metadata(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::Metadata, path.lexically_normal())) return fail(std::move(*e));
    return leave(inner_->metadata(path));
  }
  IoResult<Metadata> symlink_metadata(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::Metadata, path.lexically_normal())) return fail(std::move(*e));
    return leave(inner_->symlink_metadata(path));
  }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return rename_impl(from, to, false);
  }
  IoResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return rename_impl(from, to, true);
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    const auto p = path.lexically_normal();
    if (auto e = enter(FsCall::Remove, p)) return fail(std::move(*e));
    track_name(p);
    const auto ino = stat_ino(p);
    auto r = inner_->remove_file(path);
    if (r && ino) ino_ids_.erase(*ino);
    return leave(std::move(r));
  }
  // Counts as a removal; what it removes is not taken back by `drop_unsynced`.
  IoResult<void> remove_dir_all(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::Remove, path.lexically_normal())) return fail(std::move(*e));
    return leave(inner_->remove_dir_all(path));
  }
  IoResult<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    if (auto e = enter(FsCall::List, dir.lexically_normal())) return fail(std::move(*e));
    return leave(inner_->list(dir));
  }
  IoResult<void> create_dir_all(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    const auto p = path.lexically_normal();
    if (auto e = enter(FsCall::CreateDir, p)) return fail(std::move(*e));
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto d = p; !d.empty() && !std::filesystem::exists(d, ec); d = d.parent_path()) {
      missing.push_back(d);
      if (d == d.parent_path()) break;
    }
    auto r = inner_->create_dir_all(path);
    if (r)
      for (const auto& d : missing)
        if (std::filesystem::is_directory(d, ec)) new_dirs_.insert(d);
    return leave(std::move(r));
  }
  IoResult<void> sync_dir(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    const auto d = dir.lexically_normal();
    if (auto e = enter(FsCall::SyncDir, d)) return fail(std::move(*e));
    auto r = inner_->sync_dir(dir);
    if (r) {
      for (auto& [name, binding] : durable_names_) {
        if (name.parent_path() != d) continue;
        binding = stat_ino(name) ? std::optional<uint64_t>(id_of_path(name)) : std::nullopt;
      }
      for (auto it = new_dirs_.begin(); it != new_dirs_.end();)
        it = it->parent_path() == d ? new_dirs_.erase(it) : std::next(it);
    }
    return leave(std::move(r));
  }

 private:
  struct Rule {
    FsCall kind;
    uint64_t remaining;  // calls until the fault
    PathFilter filter;
    bool stop;
    bool after;
    bool any_kind;
    uint32_t kinds;  // with `any_kind`: the kinds that count (bit per kind)
  };

  static IoError injected() { return IoError::os(EIO); }

  // Counts the call and applies the rules; an error means: fail without doing the call.
  std::optional<IoError> enter(FsCall kind, const std::filesystem::path& path) {
    ++counts_[static_cast<size_t>(kind)];
    if (stopped_) return injected();
    auto fault = apply_rules(kind, path);
    if (!fault && hook_) fault = hook_(kind, path);
    return fault;
  }
  std::optional<IoError> apply_rules(FsCall kind, const std::filesystem::path& path) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      const bool kind_counts =
          it->any_kind ? (it->kinds >> static_cast<unsigned>(kind) & 1u) != 0 : it->kind == kind;
      if (!kind_counts || (it->filter && !it->filter(path))) continue;
      if (--it->remaining != 0) continue;
      hit_ = true;
      const Rule rule = std::move(*it);
      rules_.erase(it);
      if (!rule.stop) return injected();
      if (!rule.after) {
        stop();
        return injected();
      }
      stop_after_call_ = true;  // this call completes; `leave` stops
      return std::nullopt;
    }
    return std::nullopt;
  }
  template <class R>
  R leave(R r) {
    if (stop_after_call_) {
      stop_after_call_ = false;
      stop();
    }
    return r;
  }
  void stop() {
    stopped_ = true;
    if (on_stop_) on_stop_();
  }

  IoResult<void> rename_impl(const std::filesystem::path& from, const std::filesystem::path& to, bool noreplace) {
    std::lock_guard lock(mutex_);
    const auto f = from.lexically_normal();
    const auto t = to.lexically_normal();
    if (auto e = enter(FsCall::Rename, f)) return fail(std::move(*e));
    track_name(f);
    track_name(t);
    if (stat_ino(f)) (void)id_of_path(f);
    const auto replaced = stat_ino(t);
    auto r = noreplace ? inner_->rename_noreplace(from, to) : inner_->rename(from, to);
    if (r && replaced && !noreplace) ino_ids_.erase(*replaced);
    return leave(std::move(r));
  }

  std::filesystem::path fd_path(int fd) const {
    auto it = fd_paths_.find(fd);
    return it == fd_paths_.end() ? std::filesystem::path() : it->second;
  }

  static std::optional<ino_t> stat_ino(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_ino;
  }
  static std::optional<ino_t> stat_fd_ino(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st.st_ino;
  }
  static std::vector<std::byte> content_of_path(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(chars.size());
    if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
    return out;
  }
  // The content of an open file, also of one opened for writing only.
  static std::vector<std::byte> content_of_fd(int file) {
    std::vector<std::byte> out;
    const int fd = ::open(fmt::format("/proc/self/fd/{}", file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    OwnedFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
  }

  // The node of an existing file; a file first seen counts as synced with what it holds.
  uint64_t id_of_path(const std::filesystem::path& p) {
    const auto ino = stat_ino(p);
    if (!ino) return 0;
    auto it = ino_ids_.find(*ino);
    if (it != ino_ids_.end()) return it->second;
    const uint64_t id = next_id_++;
    nodes_[id] = content_of_path(p);
    ino_ids_[*ino] = id;
    return id;
  }
  uint64_t id_of_fd(int fd) {
    const auto ino = stat_fd_ino(fd);
    if (!ino) return 0;
    auto it = ino_ids_.find(*ino);
    if (it != ino_ids_.end()) return it->second;
    const uint64_t id = next_id_++;
    nodes_[id] = content_of_fd(fd);
    ino_ids_[*ino] = id;
    return id;
  }
  // Remembers what a name stood for on disk before its first change.
  void track_name(const std::filesystem::path& p) {
    if (durable_names_.count(p) != 0) return;
    durable_names_[p] = stat_ino(p) ? std::optional<uint64_t>(id_of_path(p)) : std::nullopt;
  }

  FsRef inner_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  uint64_t counts_[std::size(kAllFsCalls)]{};
  bool hit_ = false;
  bool stopped_ = false;
  bool stop_after_call_ = false;
  std::function<void()> on_stop_;
  Hook hook_;
  // Directories made through the wrapper whose entry is not yet on disk.
  std::set<std::filesystem::path> new_dirs_;
  // What survives a power loss: the durable content of every file seen (by node), the
  // durable binding of every name changed (none: absent), and the nodes of the files
  // that exist now.
  std::map<uint64_t, std::vector<std::byte>> nodes_;
  std::map<std::filesystem::path, std::optional<uint64_t>> durable_names_;
  std::map<ino_t, uint64_t> ino_ids_;
  std::map<int, std::filesystem::path> fd_paths_;
  uint64_t next_id_ = 1;
};

}  // namespace brel_io::testing
