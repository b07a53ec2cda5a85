#include "brel-io/handle.h"

#include <unistd.h>

namespace brel_io {

void OwnedFd::reset() {
  if (fd_ >= 0) {
    // The descriptor is gone whatever close reports; retrying could close a reused one.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace brel_io
