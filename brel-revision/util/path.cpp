#include "brel-revision/util/path.h"

#include <algorithm>
#include <cstdint>

#include "brel-storage/unicode_lower.h"

namespace brel_revision::util::path {

namespace {

constexpr std::size_t kDefaultCapacity = 256;

std::size_t after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Appends "/" unless `text` is empty or already ends in "/".
void push_separator(std::string& text) {
  if (!text.empty() && text.back() != '/') text.push_back('/');
}

// Tree-order rank of a byte: "/" below everything, every other byte one above itself.
std::uint16_t rank(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '/' ? 0 : static_cast<std::uint16_t>(b + 1);
}

std::strong_ordering ranked_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return rank(a[i]) <=> rank(b[i]);
  }
  return a.size() <=> b.size();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `count` "/"-separated pieces of `text` (with the "/" between them) and the
// rest after them (starting at its "/", or empty).
std::pair<std::string_view, std::string_view> split_after_components(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto slash = text.find('/', pos);
    if (slash == std::string_view::npos) return {text, {}};
    if (i + 1 == count) return {text.substr(0, slash), text.substr(slash)};
    pos = slash + 1;
  }
  return {{}, text};
}

}  // namespace

void append_lowercase(std::string& dest, std::string_view text) {
  const std::size_t before = dest.size();
  dest.reserve(before + text.size());
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    dest.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
  }
  if (ascii) return;
  dest.resize(before);
  dest += brel_storage::unicode::to_lower(text);
}

// ---------------------------------------------------------------------------------------
// NodePath

NodePath::NodePath() {
  path_.reserve(kDefaultCapacity);
  lower_.reserve(kDefaultCapacity);
}

NodePath NodePath::with_capacity(std::size_t capacity) {
  NodePath p({}, {});
  if (capacity != 0) {
    p.path_.reserve(capacity);
    p.lower_.reserve(capacity);
  }
  return p;
}

NodePath NodePath::from_parts(std::string_view base, std::string_view child) {
  if (base.ends_with('/')) base.remove_suffix(1);
  if (child.starts_with('/')) child.remove_prefix(1);
  NodePath p = with_capacity(base.size() + child.size() + 1);
  p.push(base);
  p.push(child);
  return p;
}

NodePath NodePath::with_suffix(const SharedNodePath& base, std::string_view suffix) {
  const std::string_view text = base.as_str();
  const std::string_view lower = base.as_lower_str();
  NodePath p({}, {});
  p.path_.reserve(text.size() + suffix.size());
  p.lower_.reserve(lower.size() + suffix.size());
  p.path_.append(text).append(suffix);
  p.lower_.append(lower);
  append_lowercase(p.lower_, suffix);
  return p;
}

NodePath& NodePath::push(std::string_view component) {
  if (component.empty()) return *this;
  path_.reserve(path_.size() + component.size() + 1);
  push_separator(path_);
  path_ += component;
  lower_.reserve(lower_.size() + component.size() + 1);
  push_separator(lower_);
  append_lowercase(lower_, component);
  return *this;
}

NodePath& NodePath::pop() {
  if (path_.empty()) return *this;
  const auto slash = path_.rfind('/');
  if (slash == std::string::npos) {
    path_.clear();
    lower_.clear();
    return *this;
  }
  path_.resize(slash);
  const auto lower_slash = lower_.rfind('/');
  lower_.resize(lower_slash == std::string::npos ? 0 : lower_slash);
  return *this;
}

SharedNodePath NodePath::into_shared() && {
  const SharedNodePath::Range range{0, path_.size()};
  const SharedNodePath::Range lower_range{0, lower_.size()};
  auto texts = std::make_shared<SharedNodePath::Texts>(SharedNodePath::Texts{std::move(path_), std::move(lower_)});
  return SharedNodePath(std::move(texts), range, lower_range);
}

SharedNodePath NodePath::to_shared() const {
  return NodePath(std::string(path_), std::string(lower_)).into_shared();
}

std::string_view NodePath::file_name_lower() const {
  return std::string_view(lower_).substr(after_last_slash(lower_));
}

// ---------------------------------------------------------------------------------------
// SharedNodePath

SharedNodePath::SharedNodePath() {
  static const std::shared_ptr<Texts> empty = std::make_shared<Texts>();
  texts_ = empty;
}

SharedNodePath SharedNodePath::from_parts(std::string_view base, std::string_view child) {
  return NodePath::from_parts(base, child).into_shared();
}

SharedNodePath SharedNodePath::from_text(std::string_view text) {
  std::string lower;
  append_lowercase(lower, text);
  return NodePath(std::string(text), std::move(lower)).into_shared();
}

NodePath SharedNodePath::to_owned_with_capacity(std::size_t extra) const {
  const std::string_view text = as_str();
  const std::string_view lower = as_lower_str();
  NodePath p = NodePath::with_capacity(std::max(text.size(), lower.size()) + extra + 1);
  p.path_.append(text);
  p.lower_.append(lower);
  return p;
}

NodePath SharedNodePath::into_owned() && {
  // Only this value refers to the record: nobody else can clone it meanwhile.
  if (texts_.use_count() == 1 && range_.start == 0 && range_.end == texts_->path.size() &&
      lower_range_.start == 0 && lower_range_.end == texts_->lower.size()) {
    NodePath p(std::move(texts_->path), std::move(texts_->lower));
    texts_.reset();
    return p;
  }
  NodePath p{std::string(as_str()), std::string(as_lower_str())};
  texts_.reset();
  return p;
}

std::string_view SharedNodePath::file_name() const {
  const std::string_view text = as_str();
  return text.substr(after_last_slash(text));
}

std::string_view SharedNodePath::file_name_lower() const {
  const std::string_view lower = as_lower_str();
  return lower.substr(after_last_slash(lower));
}

std::optional<std::string_view> SharedNodePath::parent_str() const {
  const std::string_view text = as_str();
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return text.substr(0, slash);
}

std::pair<std::string_view, std::string_view> SharedNodePath::split_lower() const {
  const std::string_view lower = as_lower_str();
  const auto slash = lower.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, lower};
  return {lower.substr(0, slash), lower.substr(slash + 1)};
}

std::optional<std::string_view> SharedNodePath::strip_prefix(const SharedNodePath& base) const {
  const std::string_view self = as_str();
  if (base.is_root()) return self;
  const std::string_view prefix = base.as_str();
  const std::size_t n = prefix.size();
  if (!(n == self.size() || (n < self.size() && self[n] == '/'))) return std::nullopt;
  if (self.substr(0, n) != prefix) return std::nullopt;
  std::string_view rest = self.substr(n);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

bool SharedNodePath::contains(const SharedNodePath& other) const {
  const std::string_view a = as_lower_str();
  const std::string_view b = other.as_lower_str();
  if (a.size() == b.size()) return a == b;
  return a.size() < b.size() && b[a.size()] == '/' && b.substr(0, a.size()) == a;
}

bool SharedNodePath::overlaps(const SharedNodePath& other) const {
  return path::overlaps(as_lower_str(), other.as_lower_str());
}

SharedNodePath& SharedNodePath::pop() {
  if (is_root()) return *this;
  const std::string_view text = as_str();
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    range_.end = range_.start;
    lower_range_.end = lower_range_.start;
    return *this;
  }
  range_.end = range_.start + slash;
  const auto lower_slash = as_lower_str().rfind('/');
  lower_range_.end = lower_range_.start + (lower_slash == std::string_view::npos ? 0 : lower_slash);
  return *this;
}

std::string_view SharedNodePath::next_component() {
  const std::string_view text = as_str();
  const auto slash = text.find('/');
  const std::string_view component = slash == std::string_view::npos ? text : text.substr(0, slash);
  if (slash != std::string_view::npos && slash + 1 < text.size()) {
    range_.start += slash + 1;
    const auto lower_slash = as_lower_str().find('/');
    lower_range_.start =
        lower_slash == std::string_view::npos ? lower_range_.end : lower_range_.start + lower_slash + 1;
  } else {
    range_.start = range_.end;
    lower_range_.start = lower_range_.end;
  }
  return component;
}

void SharedNodePath::skip_components(std::size_t n) {
  for (std::size_t i = 0; i < n && range_.start < range_.end; ++i) next_component();
}

std::filesystem::path SharedNodePath::to_os_path(const std::filesystem::path& directory) const {
  std::string out = directory.native();
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  out += as_str();
  return std::filesystem::path(std::move(out));
}

// ---------------------------------------------------------------------------------------
// Free functions

NodePath join(const SharedNodePath& base, std::string_view child) {
  const std::string_view text = base.as_str();
  const std::string_view lower = base.as_lower_str();
  if (child.empty()) return NodePath(std::string(text), std::string(lower));
  const bool separator = !text.empty();
  std::string path;
  path.reserve(text.size() + 1 + child.size());
  path.append(text);
  if (separator) path.push_back('/');
  path.append(child);
  std::string twin;
  twin.reserve(lower.size() + 1 + child.size());
  twin.append(lower);
  if (separator) twin.push_back('/');
  append_lowercase(twin, child);
  return NodePath(std::move(path), std::move(twin));
}

SharedNodePath join_shared(const SharedNodePath& base, std::string_view child) {
  return join(base, child).into_shared();
}

std::strong_ordering compare(const SharedNodePath& a, const SharedNodePath& b) {
  const auto by_twin = ranked_compare(a.as_lower_str(), b.as_lower_str());
  if (by_twin != 0) return by_twin;
  return ranked_compare(a.as_str(), b.as_str());
}

bool overlaps(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  const std::string_view& shorter = a.size() <= b.size() ? a : b;
  const std::string_view& longer = a.size() <= b.size() ? b : a;
  const std::size_t k = shorter.size();
  if (k < longer.size() && is_continuation_byte(longer[k])) return false;
  if (longer.substr(0, k) != shorter) return false;
  if (k < longer.size() && longer[k] == '/') return true;
  return a.size() == b.size();
}

std::size_t common_component_count(std::string_view a, std::string_view b) {
  std::size_t count = 0;
  while (true) {
    const auto sa = a.find('/');
    const auto sb = b.find('/');
    if (a.substr(0, sa) != b.substr(0, sb)) return count;
    ++count;
    if (sa == std::string_view::npos || sb == std::string_view::npos) return count;
    a.remove_prefix(sa + 1);
    b.remove_prefix(sb + 1);
  }
}

std::vector<SharedNodePath> top_most_paths(std::vector<SharedNodePath> paths) {
  std::vector<SharedNodePath> kept;
  if (std::any_of(paths.begin(), paths.end(), [](const SharedNodePath& p) { return p.is_root(); })) return kept;
  std::sort(paths.begin(), paths.end(),
            [](const SharedNodePath& a, const SharedNodePath& b) { return compare(a, b) < 0; });
  for (SharedNodePath& p : paths) {
    if (!kept.empty()) {
      const SharedNodePath& q = kept.back();
      // Leading components equal in the twins, and whether their letter case differs.
      SharedNodePath qc = q;
      SharedNodePath pc = p;
      std::size_t shared = 0;
      bool case_differs = false;
      while (!qc.is_root() && !pc.is_root()) {
        const auto q_lower = qc.as_lower_str();
        const auto p_lower = pc.as_lower_str();
        const auto q_name = q_lower.substr(0, q_lower.find('/'));
        const auto p_name = p_lower.substr(0, p_lower.find('/'));
        if (q_name != p_name) break;
        if (qc.next_component() != pc.next_component()) case_differs = true;
        ++shared;
      }
      if (case_differs) {
        const auto q_head = split_after_components(q.as_str(), shared).first;
        const auto p_rest = split_after_components(p.as_str(), shared).second;
        p = SharedNodePath::from_parts(q_head, p_rest);
      }
      const std::string_view qt = q.as_str();
      const std::string_view pt = p.as_str();
      if (pt.starts_with(qt) && (pt.size() == qt.size() || pt[qt.size()] == '/')) continue;
    }
    kept.push_back(std::move(p));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace brel_revision::util::path
