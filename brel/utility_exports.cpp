// Small utility exports of the C interface: the event kind, the library's logging and
// the per-user directory.
#include <cstdint>
#include <cstring>
#include <string>

#include "brel-base/log/rotate.h"
#include "brel-base/text.h"
#include "brel/include/brel.h"
#include "brel-revision/known_folders.h"
#include "brel/log_sink.h"
#include "brel/util.h"

namespace {

constexpr int32_t kInvalidArguments = 3;
constexpr int32_t kLogFileFailed = 82;

std::string text_of(const BrelText& t) { return t.len == 0 ? std::string() : std::string(t.ptr, t.len); }

// The default log directory: the per-user data directory's "logs" (empty when that
// cannot be determined).
std::filesystem::path default_log_directory() {
  auto dirs = brel_revision::known_folders::project_dirs();
  if (!dirs) return {};
  return dirs->data_dir / "logs";
}

}  // namespace

extern "C" {

BREL_API uint32_t brel_event_type(const BrelEvent* event) {
  if (event == nullptr) return UINT32_MAX;
  return event->kind;
}

BREL_API int32_t brel_log_configure(const BrelLogConfig* config) {
  brel::log_sink::install();
  if (config == nullptr) return kInvalidArguments;
  if (brel::util::validate_utf8(config->file_path) || brel::util::validate_utf8(config->file_prefix)) {
    return kInvalidArguments;
  }
  if (config->write_files == 0) return 0;

  std::string prefix = text_of(config->file_prefix);
  if (prefix.empty()) prefix = "brel";
  // The prefix names a file inside the log directory, never a path elsewhere.
  if (!brel_base::log::is_valid_prefix(prefix)) return kInvalidArguments;
  std::filesystem::path directory = config->file_path.len == 0 ? default_log_directory()
                                                               : std::filesystem::path(text_of(config->file_path));
  const std::uint64_t count = config->file_count == 0 ? 8 : config->file_count;
  auto outcome = brel::log_sink::install_writer(directory, prefix, count);
  return outcome == brel::log_sink::WriterOutcome::Failed ? kLogFileFailed : 0;
}

BREL_API const char* brel_user_directory(void) {
  static const std::string directory = [] {
    auto dirs = brel_revision::known_folders::project_dirs();
    if (!dirs) return std::string();
    std::string text = dirs->config_dir.native();
    if (!brel_base::text::is_valid_utf8(text) || text.find('\0') != std::string::npos) return std::string();
    return text;
  }();
  return directory.c_str();
}

}  // extern "C"
