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
  return FileSystemEntry::file(std::nullopt, size, mtime);
}

}  // namespace brel_revision::fs
