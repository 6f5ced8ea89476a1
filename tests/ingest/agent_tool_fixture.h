#pragma once
// A home folder for the readers of the coding agents' session files, with
// their fixtures (tests/fixtures/<tool>/...) copied into the places the
// tools write them, and the store read back per model.

#include <filesystem>
#include <fstream>
#include <string>

#include "abacor/agent/scanner.h"
#include "agent/scanner_fixture.h"
#include "support/store_queries.h"

namespace abacor::testing {

class AgentToolHome : public LocalHome {
 protected:
  void SetUp() override {
    LocalHome::SetUp();
    for (const char* name :
         {"GEMINI_CLI_HOME", "QWEN_DATA_DIR", "KIMI_SHARE_DIR", "KIMI_CODE_HOME", "KIMI_MODEL_NAME",
          "CLINE_DIR", "CLINE_DATA_DIR", "CLINE_SESSION_DATA_DIR"}) {
      env_.set(name, std::nullopt);
    }
  }

  static std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures" / relative;
  }
  // Copies the fixture file or folder `relative` to `to` (folders made).
  static void place(const std::string& relative, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy(fixture(relative), to, std::filesystem::copy_options::recursive);
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static void append(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }

  // Per model of `source`: "model|calls|input|output|cache reads|cache writes".
  static std::string model_sums(const std::string& source) {
    Db db = get_db();
    return rows_text(
        db,
        "SELECT COALESCE(e.model, '-'), COUNT(*), SUM(e.input_tokens), SUM(e.output_tokens), "
        "COALESCE(SUM(c.cache_read_tokens), 0), COALESCE(SUM(c.cache_creation_tokens), 0) "
        "FROM events e LEFT JOIN claude_cache_tokens c ON c.event_id = e.id WHERE e.source = '" +
            source + "' GROUP BY e.model ORDER BY e.model");
  }
  static std::int64_t skipped_lines(const std::string& source) {
    return scalar("SELECT COALESCE(SUM(lines), 0) FROM ingest_skips WHERE source = '" + source +
                  "'");
  }
  static std::int64_t scan() { return agent::scan_and_ingest().ingested; }

  // Every tool's fixtures in their default places: 17 calls (Cline 2 in two
  // editors, Roo Code 2, Gemini CLI 4, Qwen Code 3, Kimi CLI 3, Kimi Code 3).
  void place_every_tool() const {
    const std::filesystem::path storage = roaming() / "Code" / "User" / "globalStorage";
    place("cline/1767225600000", storage / "saoudrizwan.claude-dev" / "tasks" / "1767225600000");
    place("cline/1767225600000", roaming() / "Cursor" / "User" / "globalStorage" /
                                     "saoudrizwan.claude-dev" / "tasks" / "1767225600000");
    place("roo-code", storage / "rooveterinaryinc.roo-cline" / "tasks");
    place("gemini-cli", home() / ".gemini" / "tmp" / "b3c1f9a0" / "chats");
    place("qwen-code", home() / ".qwen" / "projects" / "-home-dev-shop" / "chats");
    place("kimi", home() / ".kimi");
    place("kimi-code", home() / ".kimi-code");
  }
};

}  // namespace abacor::testing
