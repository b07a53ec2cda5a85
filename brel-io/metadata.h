// What the I/O layer reports about a file.
#pragma once

#include <cstdint>
#include <optional>

struct statx;

namespace brel_io {

// Attribute bits of `Metadata::attributes`.
inline constexpr uint32_t kAttrReadonly = 0x1;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
// Reparse tag of a symbolic link, and the bit that marks a tag as a name surrogate
// (an entry that stands for another name).
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t kReparseNameSurrogate = 0x20000000;

struct Metadata {
  // kAttrDirectory for a directory, kAttrArchive for any other object, kAttrReadonly
  // when nobody may write it, kAttrReparsePoint for a symbolic link.
  uint32_t attributes = 0;
  uint64_t size = 0;
  // Times in 100-nanosecond units since 1601-01-01 (UTC). The creation time is the
  // birth time where the file system records one, else the last-write time.
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  // kReparseTagSymlink for a symbolic link, 0 otherwise.
  uint32_t reparse_tag = 0;
  // Present only when read from an open file: device, link count and inode.
  std::optional<uint32_t> volume_serial_number;
  std::optional<uint32_t> number_of_links;
  std::optional<uint64_t> file_index;
  // The file type and permission bits as the system reports them.
  uint32_t mode = 0;

  bool is_dir() const { return (attributes & kAttrDirectory) != 0; }
  bool is_symlink() const {
    return (attributes & kAttrReparsePoint) != 0 && (reparse_tag & kReparseNameSurrogate) != 0;
  }
  bool is_file() const { return !is_dir() && !is_symlink(); }
  bool readonly() const { return (attributes & kAttrReadonly) != 0; }

  // Builds the record from the system's answer; with_handle_values adds the three
  // values that only a query on an open file provides.
  static Metadata from_statx(const struct statx& st, bool with_handle_values);
};

// Seconds and nanoseconds since 1970 as 100-nanosecond units since 1601.
uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds);

}  // namespace brel_io
