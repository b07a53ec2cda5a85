#pragma once

// What the working tree holds at one path, and the error set of the file-system providers.

#include <cstdint>
#include <optional>
#include <source_location>

#include "brel-error-set/traced.h"
#include "brel-io/error.h"
#include "brel-io/metadata.h"

namespace brel_revision::fs {

// InvalidArguments and Internal.
using FilesystemProviderError = brel_error_set::HandleError;
template <class T>
using ProviderResult = brel_error_set::Result<T, FilesystemProviderError>;

// What is at a path. `Unknown` is an entry that exists or may exist but could not be
// inspected (access denied, or reached only through a link): callers must neither treat
// it as absent (and write over it) nor as known content.
struct FileSystemEntry {
  enum class Kind : std::uint8_t { NotExist = 0, Directory = 1, File = 2, Unknown = 3 };

  Kind kind = Kind::NotExist;
  // Files only: whether the owner may execute it. Absent where the provider cannot tell
  // (metadata without permission bits).
  std::optional<bool> executable;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // milliseconds since 1970-01-01 UTC

  static FileSystemEntry not_exist() { return {}; }
  static FileSystemEntry directory() { return {Kind::Directory, std::nullopt, 0, 0}; }
  static FileSystemEntry unknown() { return {Kind::Unknown, std::nullopt, 0, 0}; }
  static FileSystemEntry file(std::optional<bool> executable, std::uint64_t size, std::uint64_t mtime) {
    return {Kind::File, executable, size, mtime};
  }
  bool is_file() const { return kind == Kind::File; }
  friend bool operator==(const FileSystemEntry&, const FileSystemEntry&) = default;
};

// An I/O error as the provider's Internal error: its text is the source, the trace starts
// here without a message.
brel_error_set::Traced<FilesystemProviderError> from_io(const brel_io::IoError& error,
                                                        std::source_location loc = std::source_location::current());

// The entry an entry's own metadata describes: a link is absent, a directory a directory,
// anything else a file with its size, last-write time and executable bit.
FileSystemEntry node_kind_from_attributes(const brel_io::Metadata& metadata);

// The owner's execute bit of a file's metadata; absent when the metadata carries no
// permission bits.
std::optional<bool> executable_of(const brel_io::Metadata& metadata);

}  // namespace brel_revision::fs
