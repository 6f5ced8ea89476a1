/*
 * Checks where the program looks for its own files and for the folders of the user and of other
 * tools. The first test changes real environment variables and reads the project paths. The two
 * table tests pass a platform and a lookup function as arguments, so the rules of each listed
 * platform can be checked on one machine. The last test ties those rules to the real process
 * environment.
 */
#include "abacor/paths.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace abacor {
namespace {

namespace fs = std::filesystem;

TEST(Paths, SourceLayoutFindsTheTreeAndHonoursOverrides) {
  abacor::testing::TempEnv env;
  // Both overrides are removed first, so that the paths fall back to the source tree.
  env.set("ABACOR_ROOT", std::nullopt);
  env.set("ABACOR_DATA_DIR", std::nullopt);
  EXPECT_FALSE(is_frozen());
  // canonical resolves links and dots on both sides, so two spellings of one folder compare equal.
  // It throws if the folder does not exist.
  EXPECT_EQ(fs::canonical(project_root()), fs::canonical(ABACOR_SOURCE_DIR));
  EXPECT_EQ(static_dir(), project_root() / "web" / "static");
  EXPECT_EQ(data_dir(), project_root() / "web" / "data");

  env.set("ABACOR_ROOT", "/opt/abacor");
  EXPECT_EQ(static_dir(), fs::path("/opt/abacor/web/static"));
  env.set("ABACOR_DATA_DIR", "/tmp/abacor-data");
  // The data override is used as it stands, without web/data below it, and wins over the root set
  // above.
  EXPECT_EQ(db_path(), fs::path("/tmp/abacor-data/abacor.db"));
  // An empty value counts as unset, so the data folder follows ABACOR_ROOT again.
  env.set("ABACOR_DATA_DIR", "");
  EXPECT_EQ(data_dir(), fs::path("/opt/abacor/web/data"));
}

TEST(Paths, PerUserDataFolderOfEachPlatform) {
  struct Case {
    Platform platform;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // Windows tries LOCALAPPDATA, then USERPROFILE, then HOMEDRIVE joined to HOMEPATH, as in D: and
  // /home giving D:/home. macOS ignores XDG_DATA_HOME. Without HOME the freedesktop path starts at
  // the root.
  const Case cases[] = {
      {Platform::freedesktop, {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/srv/data"}}, "/srv/data"},
      // Relative values do not count, as the base-directory rules say.
      {Platform::freedesktop, {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}}, "/home/u/.local/share"},
      {Platform::freedesktop, {{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {Platform::freedesktop, {}, "/.local/share"},
      {Platform::macos, {{"HOME", "/Users/u"}, {"XDG_DATA_HOME", "/srv/data"}}, "/Users/u/Library/Application Support"},
      {Platform::windows, {{"LOCALAPPDATA", "C:/Users/u/AppData/Local"}, {"USERPROFILE", "C:/Users/u"}}, "C:/Users/u/AppData/Local"},
      {Platform::windows, {{"USERPROFILE", "C:/Users/u"}}, "C:/Users/u"},
      {Platform::windows, {{"HOMEDRIVE", "D:"}, {"HOMEPATH", "/home"}}, "D:/home"},
  };
  for (const auto& c : cases) {
    const EnvLookup lookup = [&c](std::string_view name) {
      const auto it = c.env.find(std::string(name));
      // A variable missing from the case reads as an empty string, so unset and empty look the
      // same to the code under test.
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(user_data_root(c.platform, lookup), c.expected) << c.expected;
  }
}

TEST(Paths, OtherToolsFoldersOfEachPlatform) {
  struct Case {
    Platform platform;
    std::map<std::string, std::string> env;
    UserFolders expected;
  };
  // Windows takes the home from USERPROFILE even when HOME is set, and freedesktop does the
  // reverse. APPDATA and LOCALAPPDATA replace the defaults on both, unless empty. Unlike the data
  // root above, a missing LOCALAPPDATA here gives AppData/Local below the home, not the home
  // itself.
  const Case cases[] = {
      {Platform::windows, {{"USERPROFILE", "C:/Users/u"}, {"HOME", "/x"}},
       {"C:/Users/u", "C:/Users/u/AppData/Roaming", "C:/Users/u/AppData/Local"}},
      {Platform::windows, {{"USERPROFILE", "C:/Users/u"}, {"APPDATA", "R:/roam"}, {"LOCALAPPDATA", "L:/loc"}},
       {"C:/Users/u", "R:/roam", "L:/loc"}},
      {Platform::freedesktop, {{"HOME", "/home/u"}, {"USERPROFILE", "C:/Users/u"}},
       {"/home/u", "/home/u/.config", "/home/u/.local/share"}},
      {Platform::freedesktop, {{"HOME", "/home/u"}, {"APPDATA", "/r"}, {"LOCALAPPDATA", ""}},
       {"/home/u", "/r", "/home/u/.local/share"}},
      {Platform::macos, {{"HOME", "/Users/u"}},
       {"/Users/u", "/Users/u/Library/Application Support", "/Users/u/Library/Application Support"}},
      {Platform::freedesktop, {}, {"/", "/.config", "/.local/share"}},
  };
  for (const auto& c : cases) {
    const EnvLookup lookup = [&c](std::string_view name) {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    const UserFolders got = user_folders(c.platform, lookup);
    EXPECT_EQ(got.home, c.expected.home);
    EXPECT_EQ(got.roaming, c.expected.roaming);
    EXPECT_EQ(got.local, c.expected.local);
  }
}

TEST(Paths, ServeAndLauncherShareThePlatformFolder) {
  abacor::testing::TempEnv env;
#ifdef _WIN32
  env.set("LOCALAPPDATA", (env.dir() / "local").string());
  EXPECT_EQ(user_data_root(), env.dir() / "local");
#else
  env.set("XDG_DATA_HOME", (env.dir() / "xdg").string());
  EXPECT_EQ(user_data_root(), env.dir() / "xdg");
#endif
  // The call without arguments must equal the explicit one, which makes the table results hold for
  // the running program.
  EXPECT_EQ(user_data_root(), user_data_root(this_platform(), &process_env));
}

}  // namespace
}  // namespace abacor
