/*
 * Builds a small static root in a temporary folder, with a file outside it and links leading out,
 * and checks for a table of request paths that resolve_static returns the right file and content
 * type or refuses.
 */
#include "abacor/http/static_files.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace abacor::http {
namespace {

namespace fs = std::filesystem;
using abacor::testing::write_file;

TEST(StaticFiles, ServesInsideTheRootOnly) {
  abacor::testing::TempEnv env;
  const fs::path root = env.dir() / "static";
  write_file(root / "index.html", "<h1>root</h1>");
  write_file(root / "app.js", "1");
  write_file(root / "sub" / "index.html", "sub");
  write_file(env.dir() / "secret.txt", "secret");
  // The error_code overloads report failure instead of throwing. The second link is tried only
  // after the first succeeded, so the first failure is still in link_error when the skip is
  // decided.
  std::error_code link_error;
  fs::create_directory_symlink(env.dir(), root / "escape", link_error);
  if (!link_error) fs::create_symlink(env.dir() / "secret.txt", root / "link.txt", link_error);
  // Windows makes links only with a privilege (or developer mode); Wine not at all.
  if (link_error) GTEST_SKIP() << "links cannot be made here: " << link_error.message();

  const struct {
    const char* url;
    const char* file;  // relative to root; nullptr = refused
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/sub/", "sub/index.html", "text/html; charset=utf-8"},
      {"/sub", "sub/index.html", "text/html; charset=utf-8"},
      {"/missing.js", nullptr, nullptr},
      {"/../secret.txt", nullptr, nullptr},
      {"/sub/../../secret.txt", nullptr, nullptr},
      {"/escape/secret.txt", nullptr, nullptr},
      {"/link.txt", nullptr, nullptr},
      {"relative", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = resolve_static(root, c.url);
    if (!c.file) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    // A failed ASSERT leaves the test, so got is not dereferenced when empty.
    ASSERT_TRUE(got) << c.url;
    // The expected path is made canonical too, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(got->path, fs::canonical(root / c.file)) << c.url;
    EXPECT_EQ(got->content_type, c.type) << c.url;
  }
}

}  // namespace
}  // namespace abacor::http
