#pragma once

// The upgrade of a mutable store in the initial layout (its "version" file says 1) to
// typed records. The records are converted bucket by bucket with the help of the server;
// the conversion belongs to the transport side and is handed in (LegacyConverter).
//
// The upgrade can be interrupted at any point and taken up again by the next open:
//
//   1. every bucket is converted into files staged under "<store>/upgrade/" (the staging
//      directory of an earlier, unfinished conversion is removed first); the legacy bucket
//      files are not touched;
//   2. "<store>/upgrade.ready" is written (synced): the staged files are complete;
//   3. each staged file is renamed onto its place under "<store>/";
//   4. "version" is written with 2 (synced), and only then
//   5. the marker and the staging directory are removed.
//
// Before 2 a failure leaves the legacy store as it was and the next upgrade starts over;
// from 2 on, the next open finishes steps 3 to 5 without converting again (and without the
// server). "version" never says typed while a legacy file is still in place.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-io/fs.h"
#include "brel-revision/repository/repository.h"

namespace brel_revision::repository::upgrade {

inline constexpr std::string_view kLogTarget = "brel_revision::store::mutable";
inline constexpr std::string_view kStagingDir = "upgrade";
inline constexpr std::string_view kReadyMarker = "upgrade.ready";
inline constexpr std::uint32_t kTypedVersion = 2;

// One converted file: its path relative to the store directory and its bytes.
struct ConvertedFile {
  std::filesystem::path relative_path;
  std::vector<std::byte> bytes;
};

// Converts the legacy bucket `index` (0 to 255) of the store directory into typed bucket
// files.
class LegacyConverter {
 public:
  virtual ~LegacyConverter() = default;
  virtual asio::awaitable<ApiResult<std::vector<ConvertedFile>>> convert_bucket(std::filesystem::path store_dir,
                                                                                std::uint8_t index) = 0;
};

// Whether a conversion of the store directory is complete but not yet in place.
bool conversion_ready(brel_io::FileSystem& fs, const std::filesystem::path& store_dir);

// Runs the upgrade of the store directory (the steps above). With a complete conversion
// staged the converter is not used (it may be null). Failures: a converter failure as it
// is; a staged or moved file "serialize failed"; "version" "Failed to upgrade mutable
// store".
asio::awaitable<ApiResult<void>> upgrade_store(std::filesystem::path store_dir,
                                               std::shared_ptr<LegacyConverter> converter,
                                               brel_io::FsRef fs = nullptr);

}  // namespace brel_revision::repository::upgrade
