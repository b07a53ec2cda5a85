#include "brel/node_path.h"

#include "brel-storage/unicode_lower.h"

namespace brel::node_path {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string_view after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace

void lower_case_append(std::string& out, std::string_view text) {
  if (is_ascii(text)) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return;
  }
  out += brel_storage::unicode::to_lower(text);
}

NodePath::NodePath(std::string_view text) : text_(text) {
  lower_.reserve(text.size());
  lower_case_append(lower_, text);
}

void NodePath::push(std::string_view component) {
  if (!text_.empty()) {
    text_.push_back('/');
    lower_.push_back('/');
  }
  text_ += component;
  // The twin of the whole text is the twin of its parts when the new part is ASCII or the
  // text was not; recompute otherwise so that the Unicode rule sees the whole text.
  if (is_ascii(component) || !is_ascii(lower_)) {
    lower_case_append(lower_, component);
  } else {
    lower_.clear();
    lower_case_append(lower_, text_);
  }
}

SharedNodePath NodePath::to_shared() const {
  auto texts = std::make_shared<SharedNodePath::Texts>(SharedNodePath::Texts{text_, lower_});
  return SharedNodePath(std::move(texts), {0, text_.size()}, {0, lower_.size()});
}

std::string_view NodePath::file_name_lower() const { return after_last_slash(lower_); }

SharedNodePath::SharedNodePath() : texts_(std::make_shared<Texts>()) {}

SharedNodePath::SharedNodePath(std::shared_ptr<const Texts> texts, Range text_range, Range lower_range)
    : texts_(std::move(texts)), text_range_(text_range), lower_range_(lower_range) {}

SharedNodePath SharedNodePath::from_text(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  lower_case_append(lower, text);
  const std::size_t lower_len = lower.size();
  auto texts = std::make_shared<Texts>(Texts{std::string(text), std::move(lower)});
  return SharedNodePath(std::move(texts), {0, text.size()}, {0, lower_len});
}

std::string_view SharedNodePath::text() const {
  return std::string_view(texts_->text).substr(text_range_.start, text_range_.end - text_range_.start);
}

std::string_view SharedNodePath::lower() const {
  return std::string_view(texts_->lower).substr(lower_range_.start, lower_range_.end - lower_range_.start);
}

std::string_view SharedNodePath::file_name_lower() const { return after_last_slash(lower()); }

}  // namespace brel::node_path
