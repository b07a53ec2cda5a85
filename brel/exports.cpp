// The exported functions of the C interface.
#include "brel/include/brel.h"

namespace {
constexpr char kVersion[] = "0.10.0+1172-brel_v0.10.0__yoz_main";
}  // namespace

extern "C" {

BREL_API const char* brel_version(void) { return kVersion; }

}  // extern "C"
