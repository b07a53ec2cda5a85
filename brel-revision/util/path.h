#pragma once

// Repository paths as the revision code holds them: a text of components separated by
// "/", relative to the repository root (the empty text is the root), together with its
// lower-case twin. The twin is built once, when the text is built, piece by piece: a
// piece of ASCII text lower-cases A to Z only; a piece holding any other byte is
// lower-cased whole by the full Unicode mapping (with the final-sigma rule), so the twin
// may differ from the text in length. Case-insensitive decisions (tree order, containment,
// overlap) read the twin; nothing lower-cases at comparison time.
//
// NodePath owns and grows its two texts. SharedNodePath is a cheap, immutable view: a
// shared record of the two texts and a byte range into each. Narrowing a view (parent,
// component walk) only moves the ranges; the shared texts never change.

#include <compare>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brel_revision::util::path {

// Appends the lower-case twin of `text` to `dest`.
void append_lowercase(std::string& dest, std::string_view text);

class SharedNodePath;

// An owned, growable path.
class NodePath {
 public:
  // An empty path (the root) with 256 bytes reserved in each text.
  NodePath();
  // An empty path with `capacity` bytes reserved in each text.
  static NodePath with_capacity(std::size_t capacity);
  // `base` and `child` joined by one "/": one "/" at the end of `base` and one at the
  // start of `child` are dropped first. ("a/", "/b") and ("a", "b") both give "a/b".
  static NodePath from_parts(std::string_view base, std::string_view child);
  // The range of `base` followed directly (no separator) by `suffix`.
  static NodePath with_suffix(const SharedNodePath& base, std::string_view suffix);

  const std::string& as_str() const { return path_; }
  const std::string& as_lower_str() const { return lower_; }
  bool is_root() const { return path_.empty(); }

  // Appends one component, with a "/" before it unless the path is empty or already ends
  // in "/". An empty component changes nothing. The component is not examined.
  NodePath& push(std::string_view component);
  // Removes the last component and its "/"; the root stays the root.
  NodePath& pop();

  // Moves the texts into a new shared record (no copy).
  SharedNodePath into_shared() &&;
  // A shared copy of both texts; this path stays as it is.
  SharedNodePath to_shared() const;

  // The lower-case text after its last "/", or all of it.
  std::string_view file_name_lower() const;

 private:
  friend class SharedNodePath;
  friend NodePath join(const SharedNodePath& base, std::string_view child);
  NodePath(std::string path, std::string lower) : path_(std::move(path)), lower_(std::move(lower)) {}

  std::string path_;
  std::string lower_;
};

// A shared, read-only path: one record of the two texts and a byte range into each.
class SharedNodePath {
 public:
  struct Texts {
    std::string path;
    std::string lower;
  };
  struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
  };

  // The root: a clone of the one process-wide empty record.
  SharedNodePath();
  static SharedNodePath root() { return SharedNodePath(); }
  // NodePath::from_parts, made shared.
  static SharedNodePath from_parts(std::string_view base, std::string_view child);
  // A new record holding `text` exactly as given (separators are neither added nor
  // removed) and its twin.
  static SharedNodePath from_text(std::string_view text);

  std::string_view as_str() const { return view(texts_->path, range_); }
  std::string_view as_lower_str() const { return view(texts_->lower, lower_range_); }
  Range text_range() const { return range_; }
  Range lower_range() const { return lower_range_; }
  bool is_root() const { return range_.start == range_.end; }

  // A new owned path holding copies of the two ranges, with room for `extra` more bytes.
  NodePath to_owned_with_capacity(std::size_t extra) const;
  // The texts themselves when this is their only holder and covers them whole; copies
  // of the ranges otherwise.
  NodePath into_owned() &&;

  // The text after its last "/"; all of it without "/"; empty for the root.
  std::string_view file_name() const;
  std::string_view file_name_lower() const;
  // The text before its last "/"; none without "/" (and for the root).
  std::optional<std::string_view> parent_str() const;
  // The twin split at its last "/": (parent, name); ("", twin) without "/".
  std::pair<std::string_view, std::string_view> split_lower() const;

  // The rest of this path below `base` (case-sensitive, whole components); none when
  // `base` is not this path or one of its ancestors. Any path lies below the root.
  std::optional<std::string_view> strip_prefix(const SharedNodePath& base) const;
  // Whether `other` is this path or lies below it, ignoring case.
  bool contains(const SharedNodePath& other) const;
  // Whether one of the two paths is the other or its ancestor, ignoring case.
  bool overlaps(const SharedNodePath& other) const;

  // Narrows to the parent in place (the root stays the root).
  SharedNodePath& pop();
  SharedNodePath parent() const {
    SharedNodePath p = *this;
    p.pop();
    return p;
  }
  // Used as a cursor: returns the first component and moves past it. An exhausted cursor
  // returns the empty text.
  std::string_view next_component();
  void skip_components(std::size_t n);

  // The operating-system path of this path below `directory`.
  std::filesystem::path to_os_path(const std::filesystem::path& directory) const;

  // Text order: the texts as written, byte by byte.
  std::strong_ordering cmp(const SharedNodePath& other) const { return as_str() <=> other.as_str(); }
  friend bool operator==(const SharedNodePath& a, const SharedNodePath& b) { return a.as_str() == b.as_str(); }
  friend std::strong_ordering operator<=>(const SharedNodePath& a, const SharedNodePath& b) { return a.cmp(b); }

 private:
  friend class NodePath;
  SharedNodePath(std::shared_ptr<Texts> texts, Range range, Range lower_range)
      : texts_(std::move(texts)), range_(range), lower_range_(lower_range) {}
  static std::string_view view(const std::string& s, Range r) {
    return std::string_view(s).substr(r.start, r.end - r.start);
  }

  std::shared_ptr<Texts> texts_;
  Range range_;
  Range lower_range_;
};

// `base` and `child` joined by one "/" (none onto the root); a copy of `base` for an empty
// child. The end of `base` is not looked at: a base "a/" and "x" give "a//x".
NodePath join(const SharedNodePath& base, std::string_view child);
SharedNodePath join_shared(const SharedNodePath& base, std::string_view child);

// Tree order: the twins first, then the texts as written, with "/" ranked below every
// byte, so that everything below a directory directly follows it.
std::strong_ordering compare(const SharedNodePath& a, const SharedNodePath& b);

// Whether one of two path texts is the other or its ancestor (the empty text overlaps all).
bool overlaps(std::string_view a, std::string_view b);
// The number of leading "/"-separated pieces two texts share (case-sensitive).
std::size_t common_component_count(std::string_view a, std::string_view b);

// The top-most paths of `paths` (nothing below another), in text order; the leading
// components shared with a kept path case-insensitively take that path's letter case.
// Empty when `paths` holds the root.
std::vector<SharedNodePath> top_most_paths(std::vector<SharedNodePath> paths);

}  // namespace brel_revision::util::path
