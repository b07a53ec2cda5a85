// Every test of this program sees a global directory (BREL_GLOBAL_PATH) of its own, so
// that the service gate and the configuration code never touch the user's files.
#include <stdlib.h>

#include "brel-base/test_support/temp_dir.h"

namespace test_environment_cases {

namespace {

struct GlobalDirectory {
  brel_base::test_support::TempDir dir{"brel-api-tests"};
  GlobalDirectory() { ::setenv("BREL_GLOBAL_PATH", dir.path().c_str(), 0); }
};

const GlobalDirectory g_directory;

}  // namespace

}  // namespace test_environment_cases
