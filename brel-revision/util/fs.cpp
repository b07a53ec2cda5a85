#include "brel-revision/util/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel-io/handle.h"
#include "brel-io/pool.h"
#include "brel-revision/node.h"
#include "brel-storage/hash.h"

namespace brel_revision::util::fs {

namespace es = brel_error_set;
namespace job = brel_io::psync::job;
using brel_io::ErrorKind;
using brel_storage::fs_util::RemovalPlan;
using brel_storage::fs_util::RemoveCalls;

// ---------------------------------------------------------------------------------------
// Names and path texts

es::Result<std::string, PathError> path_to_string(std::string name, std::source_location loc) {
  if (brel_base::text::is_valid_utf8(name)) return name;
  return es::fail<PathError>(es::InvalidPath{brel_base::text::lossy_utf8(name)}, loc);
}

std::string join_text(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", prefix, name);
}

std::string_view parent_text(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::size_t component_count(std::string_view path) {
  std::size_t n = 1;
  for (char c : path) n += c == '/' ? 1 : 0;
  return n;
}

bool is_same_or_below(std::string_view prefix, std::string_view path) {
  if (path == prefix) return true;
  return path.size() > prefix.size() && path[prefix.size()] == '/' && path.starts_with(prefix);
}

std::uint64_t unix_millis(std::uint64_t filetime) {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  if (filetime < kUnixEpoch) return 0;
  return (filetime - kUnixEpoch) / 10000;
}

std::pair<std::uint64_t, std::uint64_t> file_time_and_size(const Metadata& metadata) {
  return {unix_millis(metadata.last_write_time), metadata.size};
}

es::Result<std::optional<ListedEntry>, PathError> read_dir_entry(brel_io::DirItem item) {
  if (!item) return std::optional<ListedEntry>();
  // A link is never listed, whether its target could be read or not.
  if (item->followed || !item->metadata || item->metadata->is_symlink()) return std::optional<ListedEntry>();
  auto name = BREL_TRY(path_to_string(std::move(item->name)));
  const std::uint64_t hash = brel_storage::name_hash(name);
  return std::optional<ListedEntry>(ListedEntry{*item->metadata, std::move(name), hash});
}

namespace {

std::string random_part() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(16, 'A');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

constexpr std::string_view kTempPrefix = ".brel-";
constexpr std::size_t kProcessLetters = 8;
constexpr std::size_t kRandomLetters = 10;
constexpr std::size_t kCheckLetters = 6;
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Letters that tell this process's temporary files from those of earlier processes.
const std::string& process_letters() {
  static const std::string letters = random_part().substr(0, kProcessLetters);
  return letters;
}

// The letters that close a temporary name, computed from its random letters: a name only
// this library makes ends with them, so a user's file that merely looks like one (a name
// typed or made up by hand) is never taken for a leftover.
std::string check_letters(std::string_view random) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : std::string_view("brel working-tree temporary file")) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  for (const char c : random) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  std::string out(kCheckLetters, 'A');
  for (char& c : out) {
    c = kNameAlphabet[h % kNameAlphabet.size()];
    h /= kNameAlphabet.size();
  }
  return out;
}

bool alphanumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The name is random, but the directory may be shared with other users: only a file this
// call created itself is handed out, never one (or a link) someone placed there first.
template <class Name>
IoResult<std::filesystem::path> create_exclusive(const std::filesystem::path& directory, Name name, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = directory / name();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || attempt >= 15) return brel_io::fail_errno();
  }
}

}  // namespace

IoResult<std::filesystem::path> create_temp_file(const std::filesystem::path& directory, std::string_view prefix,
                                                 unsigned mode) {
  return create_exclusive(
      directory, [&] { return fmt::format("{}-{}{}", prefix, random_part(), kTempSuffix); }, mode);
}

std::string temp_file_name() {
  std::string name;
  name.reserve(kTempNameLength);
  name += kTempPrefix;
  name += process_letters();
  const std::string random = random_part().substr(0, kRandomLetters);
  name += random;
  name += check_letters(random);
  name += kTempSuffix;
  return name;
}

TempName temp_name_kind(std::string_view name) {
  if (!name.ends_with(kTempSuffix)) return TempName::Other;
  const std::string_view stem = name.substr(0, name.size() - kTempSuffix.size());
  if (name.size() == kTempNameLength && stem.starts_with(kTempPrefix)) {
    const std::string_view letters = stem.substr(kTempPrefix.size());
    const std::string_view random = letters.substr(kProcessLetters, kRandomLetters);
    if (alphanumeric(letters) && letters.substr(kProcessLetters + kRandomLetters) == check_letters(random)) {
      return letters.substr(0, kProcessLetters) == process_letters() ? TempName::Ours : TempName::Leftover;
    }
  }
  // Anything else is a file someone else named, the "{target}-{16 letters or digits}" of
  // earlier versions included: nothing tells those from a user's own, so they are left.
  return TempName::Other;
}

IoResult<std::filesystem::path> create_working_temp_file(const std::filesystem::path& directory, unsigned mode) {
  return create_exclusive(directory, [] { return temp_file_name(); }, mode);
}

asio::awaitable<IoResult<std::filesystem::path>> temp_file_path(std::string prefix) {
  return brel_io::Pool::global()->spawn_syscall([prefix = std::move(prefix)]() -> IoResult<std::filesystem::path> {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return brel_io::fail(IoError::from(ec));
    return create_temp_file(dir, prefix);
  });
}

// ---------------------------------------------------------------------------------------
// Working-tree paths

std::expected<std::filesystem::path, RefusedPath> working_tree_path(const std::filesystem::path& root,
                                                                    const SharedNodePath& path) {
  std::filesystem::path out = root;
  std::vector<std::string_view> components;
  SharedNodePath cursor = path;
  for (std::string_view c = cursor.next_component(); !c.empty(); c = cursor.next_component()) {
    components.push_back(c);
  }
  // An empty component (a leading, doubled or trailing "/") would be skipped by the walk
  // above: the rebuilt text must be the path's own.
  std::size_t length = components.empty() ? 0 : components.size() - 1;
  for (auto c : components) length += c.size();
  if (length != path.as_str().size()) {
    return std::unexpected(RefusedPath{PathRefusal::InvalidName, fmt::format("invalid path: {}", path.as_str())});
  }
  for (auto c : components) {
    if (auto valid = node::validate_name(c); !valid) {
      return std::unexpected(RefusedPath{PathRefusal::InvalidName, fmt::format("invalid node name: {}", c)});
    }
  }
  bool checking = true;
  for (std::size_t i = 0; i < components.size(); ++i) {
    out /= components[i];
    if (!checking || i + 1 == components.size()) continue;
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0) {
      // Nothing below a missing directory exists; creating it follows no link.
      if (errno == ENOENT) checking = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          RefusedPath{PathRefusal::ThroughLink, fmt::format("{} is a link inside the working tree", out.string())});
    }
    // Anything else but a directory cannot be passed through: the call itself fails.
    if (!S_ISDIR(st.st_mode)) checking = false;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Held paths

HeldPath::HeldPath(int directory, std::string name, std::filesystem::path path)
    : directory_(directory), name_(std::move(name)), path_(std::move(path)) {}

HeldPath::HeldPath(HeldPath&& other) noexcept
    : directory_(std::exchange(other.directory_, -1)), name_(std::move(other.name_)), path_(std::move(other.path_)) {}

HeldPath& HeldPath::operator=(HeldPath&& other) noexcept {
  if (this != &other) {
    if (directory_ >= 0) ::close(directory_);
    directory_ = std::exchange(other.directory_, -1);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldPath::~HeldPath() {
  if (directory_ >= 0) ::close(directory_);
}

std::filesystem::path HeldPath::sibling(std::string_view name) const { return path_.parent_path() / name; }

namespace {

bool proc_fd_usable() {
  static const bool usable = [] {
    struct stat st {};
    return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
  }();
  return usable;
}

std::filesystem::path through_descriptor(int directory, std::string_view name) {
  return std::filesystem::path(fmt::format("/proc/self/fd/{}", directory)) / name;
}

// How opening the directories above an entry ended.
enum class Walk { Held, Missing, Link };

// openat2 below `base` without links; ENOSYS where the kernel lacks it (or a filter
// refuses it).
int open_beneath(int base, const std::string& relative) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how));
}

// One component below `base`, never through a link: the directory, or -1 with errno.
int open_component(int base, const std::string& name) {
  return ::openat(base, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_link_at(int base, const std::string& name) {
  struct stat st {};
  return ::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the directories `components` below `root` one at a time (creating missing ones
// when asked); `held` receives the last one.
Walk walk_components(int root, const std::vector<std::string>& components, bool create, int& held) {
  int current = ::dup(root);
  if (current < 0) return Walk::Missing;
  for (const std::string& name : components) {
    int next = open_component(current, name);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
        ::close(current);
        return Walk::Missing;
      }
      next = open_component(current, name);
    }
    if (next < 0) {
      const int error = errno;
      const bool link = error == ELOOP || (error == ENOTDIR && is_link_at(current, name));
      ::close(current);
      return link ? Walk::Link : Walk::Missing;
    }
    ::close(current);
    current = next;
  }
  held = current;
  return Walk::Held;
}

}  // namespace

std::expected<HeldPath, RefusedPath> hold_working_tree_path(const std::filesystem::path& root,
                                                            const SharedNodePath& path, bool create_parents) {
  auto joined = working_tree_path(root, path);
  if (!joined) return std::unexpected(std::move(joined.error()));
  if (path.is_root() || !proc_fd_usable()) return HeldPath(-1, std::string(), std::move(*joined));

  std::vector<std::string> components;
  SharedNodePath cursor = path;
  for (std::string_view c = cursor.next_component(); !c.empty(); c = cursor.next_component()) {
    components.emplace_back(c);
  }
  std::string name = std::move(components.back());
  components.pop_back();

  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return HeldPath(-1, std::move(name), std::move(*joined));
  int held = -1;
  Walk walk = Walk::Missing;
  if (components.empty()) {
    held = ::dup(root_fd);
    walk = held >= 0 ? Walk::Held : Walk::Missing;
  } else {
    std::string relative;
    for (const auto& c : components) {
      if (!relative.empty()) relative += '/';
      relative += c;
    }
    held = open_beneath(root_fd, relative);
    if (held >= 0) {
      walk = Walk::Held;
    } else if (errno == ELOOP || errno == EXDEV) {
      walk = Walk::Link;
    } else if (errno == ENOENT && !create_parents) {
      walk = Walk::Missing;
    } else {
      // No openat2 here, a missing directory to create, or a file in the way: one
      // component at a time tells which.
      walk = walk_components(root_fd, components, create_parents, held);
    }
  }
  ::close(root_fd);
  switch (walk) {
    case Walk::Held: {
      std::filesystem::path anchored = through_descriptor(held, name);
      return HeldPath(held, std::move(name), std::move(anchored));
    }
    case Walk::Link:
      return std::unexpected(RefusedPath{PathRefusal::ThroughLink,
                                         fmt::format("{} passes a link inside the working tree", joined->string())});
    case Walk::Missing:
      break;
  }
  return HeldPath(-1, std::move(name), std::move(*joined));
}

// ---------------------------------------------------------------------------------------
// Rename and removals

IoResult<void> RenameCalls::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  return job::rename(from, to);
}

IoResult<std::vector<std::string>> RenameCalls::list_names(const std::filesystem::path& dir) const {
  auto batch = job::read_dir(dir);
  if (!batch) return brel_io::fail(std::move(batch.error()));
  std::vector<std::string> names;
  for (;;) {
    for (auto& item : batch->entries) {
      if (!item) return brel_io::fail(std::move(item.error()));
      names.push_back(std::move(item->name));
    }
    if (!batch->search) return names;
    *batch = job::read_dir_batch(std::move(*batch->search));
  }
}

IoResult<std::filesystem::path> RenameCalls::create_temp_beside(const std::filesystem::path& near) const {
  auto dir = near.parent_path();
  return create_working_temp_file(dir.empty() ? std::filesystem::path(".") : dir, 0600);
}

IoResult<void> RenameCalls::copy(const std::filesystem::path& from, const std::filesystem::path& to) const {
  auto copied = job::copy(from, to);
  if (!copied) return brel_io::fail(std::move(copied.error()));
  return {};
}

const RenameCalls& native_rename_calls() {
  static const RenameCalls calls;
  return calls;
}

namespace {

// Directories by the entry's own metadata: a link is a file here.
bool is_real_dir(const Metadata& m) { return m.is_dir() && !m.is_symlink(); }

// Copies `from` beside `to` and renames the copy over it, then removes `from`. The target
// stays as it was until the copy is complete.
IoResult<void> replace_by_copy(const RenameCalls& calls, const std::filesystem::path& from,
                               const std::filesystem::path& to) {
  auto temp = calls.create_temp_beside(to);
  if (!temp) return brel_io::fail(std::move(temp.error()));
  auto copied = calls.copy(from, *temp);
  if (copied) copied = calls.rename(*temp, to);
  if (!copied) {
    (void)calls.remove_file(*temp);
    return copied;
  }
  return calls.remove_file(from);
}

}  // namespace

IoResult<void> rename(const RenameCalls& calls, const std::filesystem::path& from, const std::filesystem::path& to) {
  BREL_LOG_DEBUG(kLogTarget, "Try rename {} -> {}", from.string(), to.string());
  if (calls.rename(from, to)) {
    BREL_LOG_DEBUG(kLogTarget, "Renamed {} -> {}", from.string(), to.string());
    return {};
  }
  auto old_meta = calls.entry_metadata(from);
  if (!old_meta) return brel_io::fail(std::move(old_meta.error()));
  auto new_meta = calls.entry_metadata(to);
  if (!new_meta) return brel_io::fail(std::move(new_meta.error()));
  const bool old_dir = is_real_dir(*old_meta);
  if (old_dir != is_real_dir(*new_meta)) {
    return brel_io::fail(IoError::with_text(ErrorKind::Other, "Unable to rename, file/directory mismatch"));
  }
  if (old_dir) {
    BREL_LOG_DEBUG(kLogTarget, "Failed rename {} -> {}, try recursive directory unification", from.string(),
                   to.string());
    auto names = calls.list_names(from);
    if (!names) return brel_io::fail(std::move(names.error()));
    for (const auto& name : *names) {
      if (auto r = rename(calls, from / name, to / name); !r) return r;
    }
    // Everything listed has moved; an entry that appeared meanwhile is not ours to drop.
    if (auto r = calls.remove_dir(from); !r) return r;
    BREL_LOG_DEBUG(kLogTarget, "Renamed {} -> {}", from.string(), to.string());
    return {};
  }
  BREL_LOG_DEBUG(kLogTarget, "Failed rename {} -> {}, replacing", from.string(), to.string());
  if (auto r = replace_by_copy(calls, from, to); !r) return r;
  BREL_LOG_DEBUG(kLogTarget, "Renamed {} -> {}", from.string(), to.string());
  return {};
}

namespace {

// The first path below `to` that unifying `from` into it would replace; none when the two
// can be unified without replacing anything. A failed listing or query is the failure.
IoResult<std::optional<std::filesystem::path>> first_unify_clash(const RenameCalls& calls,
                                                                 const std::filesystem::path& from,
                                                                 const std::filesystem::path& to) {
  auto names = calls.list_names(from);
  if (!names) return brel_io::fail(std::move(names.error()));
  for (const std::string& name : *names) {
    auto target = calls.entry_metadata(to / name);
    if (!target) {
      if (target.error().kind() == ErrorKind::NotFound) continue;
      return brel_io::fail(std::move(target.error()));
    }
    auto source = calls.entry_metadata(from / name);
    if (!source) return brel_io::fail(std::move(source.error()));
    if (!is_real_dir(*source) || !is_real_dir(*target)) return std::optional<std::filesystem::path>(to / name);
    auto inner = first_unify_clash(calls, from / name, to / name);
    if (!inner || *inner) return inner;
  }
  return std::optional<std::filesystem::path>();
}

IoResult<void> move_into(const RenameCalls& calls, const std::filesystem::path& from,
                         const std::filesystem::path& to) {
  auto target = calls.entry_metadata(to);
  if (!target) {
    if (target.error().kind() != ErrorKind::NotFound) return brel_io::fail(std::move(target.error()));
    return calls.rename(from, to);
  }
  auto names = calls.list_names(from);
  if (!names) return brel_io::fail(std::move(names.error()));
  for (const std::string& name : *names) {
    if (auto r = move_into(calls, from / name, to / name); !r) return r;
  }
  return calls.remove_dir(from);
}

}  // namespace

IoResult<void> unify_directories(const RenameCalls& calls, const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  auto target = calls.entry_metadata(to);
  if (!target) {
    if (target.error().kind() != ErrorKind::NotFound) return brel_io::fail(std::move(target.error()));
    return calls.rename(from, to);
  }
  auto source = calls.entry_metadata(from);
  if (!source) return brel_io::fail(std::move(source.error()));
  if (!is_real_dir(*source) || !is_real_dir(*target))
    return brel_io::fail(IoError::with_text(ErrorKind::Other, fmt::format("the target exists: {}", to.string())));
  auto clash = first_unify_clash(calls, from, to);
  if (!clash) return brel_io::fail(std::move(clash.error()));
  if (*clash)
    return brel_io::fail(IoError::with_text(ErrorKind::Other, fmt::format("the target exists: {}", (*clash)->string())));
  BREL_LOG_DEBUG(kLogTarget, "Unifying directory {} into {}", from.string(), to.string());
  return move_into(calls, from, to);
}

asio::awaitable<IoResult<void>> rename(std::filesystem::path from, std::filesystem::path to) {
  return brel_io::Pool::global()->spawn_syscall(
      [from = std::move(from), to = std::move(to)] { return rename(native_rename_calls(), from, to); });
}

IoResult<void> delete_with_write_permission(const RemoveCalls& calls, const std::filesystem::path& path) {
  RemovalPlan plan;
  plan.whole_tree = false;
  plan.metadata_failure = RemovalPlan::MetadataFailure::LogAndSucceed;
  plan.log_target = kLogTarget;
  return brel_storage::fs_util::remove_with_retry(calls, path, plan);
}

asio::awaitable<IoResult<void>> delete_with_write_permission(std::filesystem::path path) {
  return brel_io::Pool::global()->spawn_syscall([path = std::move(path)] {
    return delete_with_write_permission(brel_storage::fs_util::native_remove_calls(), path);
  });
}

IoResult<void> remove_forced(const RemoveCalls& calls, const std::filesystem::path& path) {
  RemovalPlan plan;
  plan.whole_tree = true;
  plan.metadata_failure = RemovalPlan::MetadataFailure::Succeed;
  plan.log_target = kLogTarget;
  return brel_storage::fs_util::remove_with_retry(calls, path, plan);
}

}  // namespace brel_revision::util::fs
