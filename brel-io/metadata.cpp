#include "brel-io/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace brel_io {

uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kEpochDelta = 11644473600;  // seconds from 1601 to 1970
  int64_t s = seconds + kEpochDelta;
  if (s < 0) return 0;
  return static_cast<uint64_t>(s) * 10'000'000u + nanoseconds / 100u;
}

Metadata Metadata::from_statx(const struct statx& st, bool with_handle_values) {
  Metadata m;
  m.mode = st.stx_mode;
  if (S_ISDIR(st.stx_mode)) {
    m.attributes = kAttrDirectory;
  } else if (S_ISLNK(st.stx_mode)) {
    m.attributes = kAttrArchive | kAttrReparsePoint;
    m.reparse_tag = kReparseTagSymlink;
  } else {
    m.attributes = kAttrArchive;
  }
  if ((st.stx_mode & 0222) == 0 && !S_ISLNK(st.stx_mode)) m.attributes |= kAttrReadonly;
  m.size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
  m.last_access_time = filetime_from_unix(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
  m.last_write_time = filetime_from_unix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  m.creation_time = (st.stx_mask & STATX_BTIME)
                        ? filetime_from_unix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                        : m.last_write_time;
  if (with_handle_values) {
    m.volume_serial_number = static_cast<uint32_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
    m.number_of_links = st.stx_nlink;
    m.file_index = st.stx_ino;
  }
  return m;
}

}  // namespace brel_io
