#include <gtest/gtest.h>

#include <string_view>

#include "brel.h"

TEST(Version, IsTheStaticBuildText) {
  EXPECT_EQ(std::string_view(brel_version()), "0.10.0+1172-brel_v0.10.0__yoz_main");
  EXPECT_EQ(brel_version(), brel_version());
}
