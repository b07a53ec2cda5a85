#pragma once

// Repository-relative paths as the revision code holds them: the text as written
// (components separated by "/") together with its lower-case twin. The twin of an
// all-ASCII text lower-cases A to Z only and has the same length; the twin of any other
// text is the full Unicode lower-case form of the whole text and may differ in length.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brel::node_path {

// Appends the lower-case twin of `text` to `out`.
void lower_case_append(std::string& out, std::string_view text);

class SharedNodePath;

// An owned, growable path.
class NodePath {
 public:
  NodePath() = default;
  explicit NodePath(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& lower() const { return lower_; }

  // Appends one component, with a "/" before it unless the path is empty.
  void push(std::string_view component);

  // A shared copy of both texts; the path stays as it is and may go on growing.
  SharedNodePath to_shared() const;
  // The lower-case text after its last "/", or all of it; borrowed from the path.
  std::string_view file_name_lower() const;

 private:
  std::string text_;
  std::string lower_;
};

// A shared, read-only path: one record of the two texts and a byte range into each (the
// whole text, a part of it such as a parent directory, or nothing for the root).
class SharedNodePath {
 public:
  struct Texts {
    std::string text;
    std::string lower;
  };
  struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
  };

  // The root: both ranges empty.
  SharedNodePath();
  SharedNodePath(std::shared_ptr<const Texts> texts, Range text_range, Range lower_range);

  // A new record holding a copy of `text` (used unchanged: separators are neither added
  // nor removed) and its lower-case twin.
  static SharedNodePath from_text(std::string_view text);

  std::string_view text() const;
  std::string_view lower() const;
  Range text_range() const { return text_range_; }
  Range lower_range() const { return lower_range_; }
  bool is_root() const { return text_range_.start == text_range_.end; }

  // The part of the lower-case range after its last "/", or all of it; empty for the root.
  std::string_view file_name_lower() const;

 private:
  std::shared_ptr<const Texts> texts_;
  Range text_range_;
  Range lower_range_;
};

}  // namespace brel::node_path
