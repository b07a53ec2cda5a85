#include "brel-revision/path.h"

#include <system_error>
#include <vector>

#include "brel-base/log.h"
#include "brel-base/text.h"

namespace brel_revision::path {

namespace {

using brel_error_set::InvalidPath;
using brel_error_set::fail;
using brel_error_set::fail_source;

constexpr std::string_view kLogTarget = "brel_revision::path";

#ifdef _WIN32
constexpr bool kCaseInsensitiveFileSystem = true;
#else
constexpr bool kCaseInsensitiveFileSystem = false;
#endif

void remove_all(std::string& text, std::string_view pattern) {
  std::string::size_type pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) text.erase(pos, pattern.size());
}

void replace_backslashes(std::string& text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
}

bool is_absolute(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(text).is_absolute();
#else
  return text.starts_with('/');
#endif
}

// Resolves ".." components (the last step of normalisation).
void resolve_parent_components(std::string& text) {
  const bool rooted = text.starts_with('/');
  std::vector<std::string_view> stack;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece != "..") {
      stack.push_back(piece);
    } else if (stack.empty()) {
      stack.push_back(piece);
    } else if (stack.size() == 1 && stack[0].size() == 2 && stack[0][1] == ':') {
      // ".." above a drive stays at the drive.
    } else if (stack.back() == "..") {
      stack.push_back(piece);
    } else {
      stack.pop_back();
    }
  }
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) joined.push_back('/');
    joined.append(stack[i]);
  }
  if (rooted) {
    std::string_view kept = joined;
    while (kept.starts_with("../")) kept.remove_prefix(3);
    joined = "/" + std::string(kept);
  }
  text = std::move(joined);
}

std::string lowercase(std::string_view text) {
  std::string out;
  util::path::append_lowercase(out, text);
  return out;
}

}  // namespace

void collapse_separators(std::string& text) {
  if (text.find("//") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  text = std::move(out);
}

void normalize_os_path(std::string& text) {
  if (text.find("\\\\?\\") != std::string::npos) remove_all(text, "\\\\?\\");
  if (text.find("\\\\.\\") != std::string::npos) remove_all(text, "\\\\.\\");
  if (text.size() > 1 && text.find('\\') != std::string::npos) {
    replace_backslashes(text);
  } else if (text == "\\") {
    text = "/";
  }
  collapse_separators(text);
  while (text.find("/./") != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    std::string::size_type pos = 0;
    std::string::size_type hit;
    while ((hit = text.find("/./", pos)) != std::string::npos) {
      out.append(text, pos, hit - pos);
      out.push_back('/');
      pos = hit + 3;
    }
    out.append(text, pos);
    text = std::move(out);
  }
  bool short_after_dot_slash = false;
  if (text.size() > 1 && text.starts_with("./")) {
    std::string_view v = text;
    while (v.starts_with("./")) v.remove_prefix(2);
    text = std::string(v);
    short_after_dot_slash = text.size() < 2;
  }
  if (!short_after_dot_slash) {
    while (text.ends_with("/.")) text.resize(text.size() - 2);
  }
  if (text.find("..") != std::string::npos) resolve_parent_components(text);
}

std::string normalize_os_path(std::string&& text) {
  normalize_os_path(text);
  return std::move(text);
}

bool has_parent_component(std::string_view text) {
  if (text.find("..") == std::string_view::npos) return false;
  while (true) {
    const auto slash = text.find('/');
    if (text.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    text.remove_prefix(slash + 1);
  }
}

Result<std::filesystem::path> absolute(std::string_view text, std::string_view working_directory) {
  std::string normalized = normalize_os_path(std::string(text));
  if (is_absolute(normalized)) return std::filesystem::path(std::move(normalized));
  std::filesystem::path base;
  if (!working_directory.empty()) {
    std::string directory = normalize_os_path(std::string(working_directory));
    if (is_absolute(directory)) return std::filesystem::path(std::move(directory)) / normalized;
    base = std::move(directory);
  }
  // A relative working directory is taken from the process's current directory.
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec) return fail_source(ec, "getting the current working directory");
  return base.empty() ? current / normalized : current / base / normalized;
}

Result<std::string> absolute_normalized(std::string_view text, std::string_view working_directory) {
  if (!brel_base::text::is_valid_utf8(text)) return fail<PathError>(InvalidPath{brel_base::text::lossy_utf8(text)});
  // No file name holds a NUL: a path with one names no file, whatever ".." follows it.
  if (text.find('\0') != std::string_view::npos || working_directory.find('\0') != std::string_view::npos)
    return fail<PathError>(InvalidPath{brel_base::text::lossy_utf8(text)});
  if (is_absolute(text)) return normalize_os_path(std::string(text));
  std::string native = BREL_TRY(absolute(text, working_directory)).native();
  if (!brel_base::text::is_valid_utf8(native)) return fail<PathError>(InvalidPath{brel_base::text::lossy_utf8(native)});
  return normalize_os_path(std::move(native));
}

Result<NodePath> repository_relative(std::string_view root, std::string_view path,
                                     std::string_view working_directory) {
  if (path.empty() || path == ".") return NodePath::with_capacity(0);
  const std::string p = BREL_TRY(absolute_normalized(path, working_directory));
  const std::string root_full = BREL_TRY(absolute_normalized(root, working_directory));
  // Where file names ignore case, so does the root comparison.
  const std::string r = kCaseInsensitiveFileSystem ? lowercase(root_full) : root_full;

  std::size_t pos = p.find_first_not_of('/');
  if (pos == std::string::npos) pos = p.size();
  std::string piece;
  std::string_view root_rest = r;
  while (!root_rest.empty()) {
    const auto slash = root_rest.find('/');
    const std::string_view root_piece = root_rest.substr(0, slash);
    root_rest = slash == std::string_view::npos ? std::string_view{} : root_rest.substr(slash + 1);
    if (root_piece.empty()) continue;
    std::string_view path_piece;
    if (pos <= p.size()) {
      const auto next = p.find('/', pos);
      path_piece = std::string_view(p).substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      pos = next == std::string::npos ? p.size() + 1 : next + 1;
    }
    piece.clear();
    if (kCaseInsensitiveFileSystem) {
      util::path::append_lowercase(piece, path_piece);
    } else {
      piece.assign(path_piece);
    }
    if (piece != root_piece) return fail<PathError>(InvalidPath{p});
  }
  std::string_view rest = pos <= p.size() ? std::string_view(p).substr(pos) : std::string_view{};
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest == ".") return NodePath::with_capacity(0);
  NodePath out = NodePath::with_capacity(rest.size());
  out.push(rest);
  return out;
}

Result<SharedNodePath> repository_relative_shared(std::string_view root, std::string_view path,
                                                  std::string_view working_directory) {
  return BREL_TRY(repository_relative(root, path, working_directory)).into_shared();
}

bool is_repository_path(std::string_view root, std::string_view path, std::string_view working_directory) {
  auto relative = repository_relative(root, path, working_directory);
  if (relative) return true;
  // Only a path that lies elsewhere is refused; an unreadable current directory is not.
  return !relative.error().inner.get_if<InvalidPath>();
}

Result<SharedNodePath> to_repository_path(std::string_view text) {
  if (text.size() > 1 && text[1] == ':') return fail<PathError>(InvalidPath{std::string(text)});
  std::string_view rest = text;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::string converted;
  if (rest.find('\\') != std::string_view::npos || rest.find("//") != std::string_view::npos) {
    converted.assign(rest);
    replace_backslashes(converted);
    collapse_separators(converted);
    rest = converted;
  }
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (has_parent_component(rest)) return fail<PathError>(InvalidPath{std::string(rest)});
  NodePath out = NodePath::with_capacity(rest.size());
  if (rest != ".") out.push(rest);
  return std::move(out).into_shared();
}

namespace {

// One loop for both forms: without `ignored`, the first failure ends the conversion.
Result<std::vector<SharedNodePath>> convert(std::string_view root, std::span<const std::string> paths,
                                            std::string_view working_directory,
                                            const std::function<void(std::string_view)>* ignored) {
  std::vector<SharedNodePath> out;
  out.reserve(paths.size());
  for (const std::string& user_path : paths) {
    auto relative = repository_relative_shared(root, user_path, working_directory);
    if (!relative) {
      if (ignored == nullptr) return std::unexpected(std::move(relative.error()));
      brel_base::log::log(brel_base::log::LogLevel::Debug, kLogTarget, "Ignoring invalid path: {}", user_path);
      if (*ignored) (*ignored)(user_path);
      continue;
    }
    brel_base::log::log(brel_base::log::LogLevel::Debug, kLogTarget,
                        "User path [{}] transformed to relative path [{}] in repository {}", user_path,
                        relative->as_str(), root.empty() ? std::string_view("<unset>") : root);
    out.push_back(std::move(*relative));
  }
  return out;
}

}  // namespace

Result<std::vector<SharedNodePath>> convert_user_paths(std::string_view root, std::span<const std::string> paths,
                                                       std::string_view working_directory) {
  return convert(root, paths, working_directory, nullptr);
}

std::vector<SharedNodePath> resolve_user_paths(std::string_view root, std::span<const std::string> paths,
                                               std::string_view working_directory,
                                               const std::function<void(std::string_view user_path)>& ignored) {
  return *convert(root, paths, working_directory, &ignored);
}

}  // namespace brel_revision::path
