#include "brel-revision/fs/entry.h"

#include "brel-revision/util/fs.h"

namespace brel_revision::fs {

brel_error_set::Traced<FilesystemProviderError> from_io(const brel_io::IoError& error, std::source_location loc) {
  return brel_error_set::Traced<FilesystemProviderError>::from_message(error.message(), loc);
}

FileSystemEntry node_kind_from_attributes(const brel_io::Metadata& metadata) {
  if ((metadata.attributes & brel_io::kAttrReparsePoint) != 0) {
    if ((metadata.reparse_tag & brel_io::kReparseNameSurrogate) != 0) return FileSystemEntry::not_exist();
    if (metadata.is_dir()) return FileSystemEntry::directory();
  } else if (metadata.is_dir()) {
    return FileSystemEntry::directory();
  }
  auto [mtime, size] = util::fs::file_time_and_size(metadata);
  return FileSystemEntry::file(executable_of(metadata), size, mtime);
}

std::optional<bool> executable_of(const brel_io::Metadata& metadata) {
  if ((metadata.mode & 07777) == 0 && (metadata.mode & 0170000) == 0) return std::nullopt;
  return (metadata.mode & 0100) != 0;
}

}  // namespace brel_revision::fs
