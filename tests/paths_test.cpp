#include "abacor/paths.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace abacor {
namespace {

namespace fs = std::filesystem;

TEST(Paths, SourceLayoutFindsTheTreeAndHonoursOverrides) {
  abacor::testing::TempEnv env;
  env.set("ABACOR_ROOT", std::nullopt);
  env.set("ABACOR_DATA_DIR", std::nullopt);
  EXPECT_FALSE(is_frozen());
  EXPECT_EQ(fs::canonical(project_root()), fs::canonical(ABACOR_SOURCE_DIR));
  EXPECT_EQ(static_dir(), project_root() / "web" / "static");
  EXPECT_EQ(data_dir(), project_root() / "web" / "data");

  env.set("ABACOR_ROOT", "/opt/abacor");
  EXPECT_EQ(static_dir(), fs::path("/opt/abacor/web/static"));
  env.set("ABACOR_DATA_DIR", "/tmp/abacor-data");
  EXPECT_EQ(db_path(), fs::path("/tmp/abacor-data/abacor.db"));
  env.set("ABACOR_DATA_DIR", "");
  EXPECT_EQ(data_dir(), fs::path("/opt/abacor/web/data"));
}

}  // namespace
}  // namespace abacor
