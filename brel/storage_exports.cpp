// The content-store settings of the C interface.
#include "brel-storage/compress.h"
#include "brel/include/brel.h"

extern "C" {

BREL_API int32_t brel_set_compression_level(int32_t level) {
  return brel_storage::compress::set_level_once(level) ? 0 : 1;
}

BREL_API int32_t brel_set_compression_mode(uint32_t mode) {
  return brel_storage::compress::set_mode(mode) ? 0 : 3;
}

}  // extern "C"
