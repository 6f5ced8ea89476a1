/*
 * Checks the probe that looks for AI extensions in VS Code's storage folders, in the user's
 * extension folder and in the home folders of Continue and Cline. Each test builds a folder tree
 * under a temporary HOME and APPDATA, calls probe_vscode_ai once or more, and reads the returned
 * JSON. In it, findings lists single discoveries, while by_source and extensions merge them into
 * one entry per tool.
 */
#include "abacor/ingest/vscode_probe.h"

#include <gtest/gtest.h>

#include "abacor/store/schema.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

namespace fs = std::filesystem;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

class VscodeProbe : public ::testing::Test {
 protected:
  // Points the lookups into the temporary folder, so extensions installed on the machine running
  // the tests cannot appear. CONTINUE_GLOBAL_DIR is unset so that Continue is looked for under the
  // test's home.
  void SetUp() override {
    env_.set("HOME", home().string());
    env_.set("APPDATA", (env_.dir() / "roaming").string());
    env_.set("CONTINUE_GLOBAL_DIR", std::nullopt);
  }
  fs::path home() const { return env_.dir() / "home"; }
  fs::path storage(const std::string& variant) const { return env_.dir() / "roaming" / variant / "User" / "globalStorage"; }
  // Creates n empty numbered folders below folder/tasks, parents included. With n = 0 it creates
  // nothing, not even folder itself.
  void tasks(const fs::path& folder, int n) {
    for (int i = 0; i < n; ++i) fs::create_directories(folder / "tasks" / std::to_string(i));
  }
  TempEnv env_;
};

TEST_F(VscodeProbe, NothingInstalled) {
  const Json r = probe_vscode_ai();
  EXPECT_EQ(r["vscode_installed"], false);
  EXPECT_EQ(r["variants"], Json::array());
  EXPECT_EQ(r["extensions"], Json::array());
  EXPECT_EQ(r["scope"], "%APPDATA%/Code 与 Code - Insiders 的 globalStorage（不含全盘扫描）");
}

TEST_F(VscodeProbe, ExtensionsInBothVariantsMerge) {
  tasks(storage("Code") / "saoudrizwan.claude-dev", 3);
  tasks(storage("Code - Insiders") / "saoudrizwan.claude-dev", 5);
  fs::create_directories(storage("Code") / "GitHub.copilot");
  fs::create_directories(storage("Code") / "GitHub.copilot-chat");
  fs::create_directories(home() / ".vscode/extensions/GitHub.Copilot-Chat-0.20.1");
  fs::create_directories(home() / ".vscode/extensions/codeium.codeium-1.2.3");
  fs::create_directories(home() / ".vscode/extensions/ms-python.python-1");

  const Json r = probe_vscode_ai();
  EXPECT_EQ(r["vscode_installed"], true);
  EXPECT_EQ(r["variants"], (Json{"Code", "Code - Insiders"}));
  const Json& cline = r["by_source"]["cline"];
  // The merged entry combines two findings: the variant is that of the first, Code, while the path
  // and the count come from the Insiders folder, whose 5 tasks exceed the 3 in Code.
  EXPECT_EQ(cline["variant"], "Code");
  EXPECT_EQ(cline["path"], (storage("Code - Insiders") / "saoudrizwan.claude-dev").string());
  EXPECT_EQ(cline["task_folders"], 5);
  EXPECT_EQ(cline["parse_supported"], true);
  // The two Copilot folders belong to one source. Neither has tasks, and the path reported is that
  // of the chat extension.
  EXPECT_EQ(r["by_source"]["copilot"]["path"], (storage("Code") / "GitHub.copilot-chat").string());
  const Json& codeium = r["by_source"]["codeium"];
  EXPECT_EQ(codeium["variant"], "Code");
  EXPECT_EQ(codeium["parse_supported"], false);
  // The three sources are cline, copilot and codeium; the Python extension is not one the probe
  // reports.
  ASSERT_EQ(r["extensions"].size(), 3u);
  EXPECT_EQ(r["extensions"][0]["source"], "cline");

  int installs = 0, extensions = 0, user_installed = 0;
  for (const Json& f : r["findings"]) {
    // Each comparison adds 0 or 1. Findings are not merged, so the four storage folders count
    // separately although they make up only two sources.
    installs += f["kind"] == "vscode_install";
    extensions += f["kind"] == "vscode_extension";
    if (f["kind"] == "vscode_extension_installed") {
      ++user_installed;
      EXPECT_EQ(f["extension_id"], "codeium.codeium");  // copilot was already known
    }
  }
  EXPECT_EQ(installs, 2);
  EXPECT_EQ(extensions, 4);
  EXPECT_EQ(user_installed, 1);
}

TEST_F(VscodeProbe, UserExtensionFolderAlone) {
  fs::create_directories(home() / ".vscode/extensions/GitHub.Copilot-Chat-0.20.1");
  const Json r = probe_vscode_ai();
  const Json& copilot = r["by_source"]["copilot"];
  EXPECT_EQ(copilot["variant"], "Code");
  EXPECT_EQ(copilot["label"], "GitHub Copilot");
  ASSERT_EQ(r["findings"].size(), 1u);
  // The capitals, the chat suffix and the version of the folder name are absent from the reported
  // id. The single finding also shows that an extension folder alone does not count as a VS Code
  // install.
  EXPECT_EQ(r["findings"][0]["extension_id"], "github.copilot");
}

TEST_F(VscodeProbe, HomeFoldersOfContinueAndCline) {
  init_db();
  const fs::path sessions = home() / ".continue/sessions";
  for (int i = 0; i < 4; ++i) {
    write_file(sessions / ("s" + std::to_string(i) + ".json"),
               R"({"history":[{"message":{"role":"assistant","usage":{"promptTokens":1}}},)"
               R"({"message":{"role":"assistant","usage":{"promptTokens":1}}}]})");
  }
  write_file(home() / ".continue/dev_data/tokensGenerated.jsonl", "{\"promptTokens\":3}\n");
  write_file(home() / ".cline/data/tasks/taskHistory.json", R"({"tasks":[1,2,3,4,5,6,7]})");
  const Json r = probe_vscode_ai();
  const Json& cont = r["by_source"]["continue"];
  EXPECT_EQ(cont["variant"], "home");
  EXPECT_EQ(cont["task_folders"], 4);
  // Four session files with two assistant messages each give 8, and the one line of
  // tokensGenerated.jsonl makes 9. task_folders above counts the session files only.
  EXPECT_EQ(cont["usage_events"], 9);
  EXPECT_EQ(cont["parse_supported"], true);
  const Json& cline = r["by_source"]["cline"];
  EXPECT_EQ(cline["variant"], "home");
  EXPECT_EQ(cline["task_folders"], 7);
  // Cline's home history gives a task count but nothing to parse, unlike the storage folder of the
  // extension, which is reported as supported.
  EXPECT_EQ(cline["parse_supported"], false);

  // The count is the length of a bare array, of "tasks" or of "history"; an empty "tasks" gives
  // way to "history", hence 3. A file that is not JSON counts as 1, since something is there,
  // while an empty object counts as 0.
  const std::pair<std::string, int> histories[] = {
      {"[1,2]", 2}, {R"({"history":[1]})", 1}, {R"({"tasks":[],"history":[1,2,3]})", 3}, {"{bad json", 1}, {"{}", 0},
  };
  for (const auto& [text, want] : histories) {
    write_file(home() / ".cline/data/tasks/taskHistory.json", text);
    const Json got = probe_vscode_ai()["by_source"];
    // With nothing counted the source may be left out of by_source, so its absence is read as 0.
    EXPECT_EQ(got.contains("cline") ? got["cline"]["task_folders"].get<int>() : 0, want) << text;
  }
  // Once the history file is gone, the folders beside it are counted instead.
  fs::remove(home() / ".cline/data/tasks/taskHistory.json");
  fs::create_directories(home() / ".cline/data/tasks/t1");
  EXPECT_EQ(probe_vscode_ai()["by_source"]["cline"]["task_folders"], 1);
}

}  // namespace
}  // namespace abacor::ingest
