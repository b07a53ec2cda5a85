#include "brel-revision/infer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-base/text.h"
#include "brel-revision/util/decode_text.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/content.h"

namespace brel_revision::infer {

namespace {

constexpr std::string_view kMarkerPrefixes[] = {"<<<<<<< ", "||||||| ", ">>>>>>> "};
constexpr std::size_t kMarkerPrefixBytes = 8;

bool begins_with_marker(std::string_view line) {
  if (line.size() < kMarkerPrefixBytes) return false;
  return std::ranges::any_of(kMarkerPrefixes, [&](std::string_view prefix) { return line.starts_with(prefix); });
}

enum class Verdict : std::uint8_t { Markers, NoMarkers, GoOn };

// One complete line of the byte scan.
Verdict judge_line(std::span<const std::uint8_t> line, MarkerScan mode) {
  switch (is_conflict_marker(line)) {
    case MarkerLine::Marker:
      return Verdict::Markers;
    case MarkerLine::NotText:
      return mode == MarkerScan::Lenient ? Verdict::NoMarkers : Verdict::GoOn;
    case MarkerLine::NotMarker:
      break;
  }
  return Verdict::GoOn;
}

}  // namespace

MarkerLine is_conflict_marker(std::span<const std::uint8_t> line) {
  if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (!brel_base::text::is_valid_utf8(text)) return MarkerLine::NotText;
  return begins_with_marker(text) ? MarkerLine::Marker : MarkerLine::NotMarker;
}

bool contains_conflict_markers(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (begins_with_marker(text.substr(at, end - at))) return true;
    if (end == text.size()) break;
    at = end + 1;
  }
  return false;
}

asio::awaitable<brel_io::IoResult<bool>> has_conflict_markers(std::filesystem::path path, MarkerScan mode) {
  namespace content = brel_storage::content;
  // Held while the file is open, so that many scans at once never run the process out of
  // file handles.
  std::optional<brel_storage::SemaphorePermit> permit = co_await brel_storage::concurrency::acquire_file_permit();
  if (!permit) {
    co_return brel_io::fail(
        brel_io::error_with_text(brel_io::ErrorKind::Other, "Failed to acquire file limit permit"));
  }
  auto opening = content::open_regular_file(path);
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (mode == MarkerScan::Lenient) co_return false;
    co_return brel_io::fail(std::move(opened.error()));
  }
  const std::uint64_t size = opened->size;
  std::shared_ptr<brel_io::File> file = std::move(opened->file);
  if (size == 0) co_return false;

  const std::uint64_t first_length = std::min(size, kMarkerScanChunk);
  auto first_read = content::read_range(file, 0, first_length);
  auto first = co_await std::move(first_read);
  if (!first) co_return brel_io::fail(std::move(first.error()));
  std::span<const std::uint8_t> chunk = first->span();

  if (chunk.size() >= 2 && ((chunk[0] == 0xFF && chunk[1] == 0xFE) || (chunk[0] == 0xFE && chunk[1] == 0xFF))) {
    brel_storage::Bytes whole = std::move(*first);
    if (size > first_length) {
      auto rest_read = content::read_range(file, 0, size);
      auto rest = co_await std::move(rest_read);
      if (!rest) co_return brel_io::fail(std::move(rest.error()));
      whole = std::move(*rest);
    }
    const std::string text = util::decode_text(whole.span());
    co_return contains_conflict_markers(text);
  }

  std::vector<std::uint8_t> carry;
  std::uint64_t read = first_length;
  brel_storage::Bytes held = std::move(*first);
  for (;;) {
    chunk = held.span();
    std::size_t start = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] != '\n') continue;
      Verdict verdict;
      if (!carry.empty()) {
        carry.insert(carry.end(), chunk.begin() + static_cast<std::ptrdiff_t>(start),
                     chunk.begin() + static_cast<std::ptrdiff_t>(i));
        verdict = judge_line(carry, mode);
        carry.clear();
      } else {
        verdict = judge_line(chunk.subspan(start, i - start), mode);
      }
      if (verdict == Verdict::Markers) co_return true;
      if (verdict == Verdict::NoMarkers) co_return false;
      start = i + 1;
    }
    carry.insert(carry.end(), chunk.begin() + static_cast<std::ptrdiff_t>(start), chunk.end());
    if (read >= size) {
      co_return !carry.empty() && is_conflict_marker(carry) == MarkerLine::Marker;
    }
    const std::uint64_t length = std::min(size - read, kMarkerScanChunk);
    auto next_read = content::read_range(file, read, length);
    auto next = co_await std::move(next_read);
    if (!next) co_return brel_io::fail(std::move(next.error()));
    read += length;
    held = std::move(*next);
  }
}

}  // namespace brel_revision::infer
