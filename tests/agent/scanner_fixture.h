#pragma once
// A temporary home folder for the local readers: HOME points at it and the
// variables that would lead them elsewhere are unset.

#include <gtest/gtest.h>

#include <filesystem>

#include "abacor/agent/scanner.h"
#include "abacor/ingest/coverage.h"
#include "abacor/store/schema.h"
#include "support/temp_env.h"

namespace abacor::testing {

class LocalHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset first: on Windows setting HOME sets USERPROFILE too.
    for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "CONTINUE_GLOBAL_DIR", "CODEX_HOME",
                             "IFLOW_HOME", "CODEBUDDY_HOME", "OPENCODE_DATA_DIR", "XDG_DATA_HOME"}) env_.set(name, std::nullopt);
    env_.set("HOME", home().string());
    std::filesystem::create_directories(home());
    init_db();
    agent::clear_watch_summary_cache();
    ingest::clear_coverage_cache();
  }
  std::filesystem::path home() const { return env_.dir() / "home"; }
  std::filesystem::path projects() const { return home() / ".claude" / "projects"; }
  // The per-user settings folder below the home: AppData/Roaming on Windows.
  std::filesystem::path roaming() const {
#ifdef _WIN32
    return home() / "AppData" / "Roaming";
#else
    return home() / ".config";
#endif
  }
  std::filesystem::path global_vscdb() const {
    return roaming() / "Cursor" / "User" / "globalStorage" / "state.vscdb";
  }
  TempEnv env_;
};

}  // namespace abacor::testing
