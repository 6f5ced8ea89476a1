/*
 * Holds the constant tables of platforms and tool names and looks entries up by source. Both
 * lookups lower-case the text they are given and compare it exactly, so every key in the tables
 * must itself be lower case to be found. They return pointers into the tables, which stay valid
 * for the whole run, or nullptr when nothing matches.
 */
#include "abacor/catalogue/platforms.h"

#include <string>

#include "abacor/util/text.h"

namespace abacor {
namespace {

// PlatformInfo keeps only a span over its model list, so these arrays need to live as long as
// PLATFORMS does.
constexpr std::string_view CURSOR_MODELS[] = {"cursor-composer-1", "cursor-small",
                                              "claude-sonnet-4-6", "gpt-4o", "deepseek-v4-pro"};
constexpr std::string_view CLAUDE_MODELS[] = {"claude-opus-4-8", "claude-sonnet-4-6",
                                              "claude-haiku-4-5"};
constexpr std::string_view COPILOT_MODELS[] = {"gpt-4o", "gpt-4o-mini", "o4-mini"};
constexpr std::string_view WINDSURF_MODELS[] = {"gpt-4o", "claude-sonnet-4-6", "deepseek-v4-pro"};
constexpr std::string_view CLINE_MODELS[] = {"claude-sonnet-4-6", "gpt-4o", "deepseek-v4-pro"};

}  // namespace

// The size is fixed here and in the header. Raising it without adding an entry still compiles and
// leaves a blank platform at the end.
constexpr std::array<PlatformInfo, 5> PLATFORMS = {{
    {"cursor", "Cursor", "Anysphere", "international", "AI 原生 IDE · Composer / Tab / Agent",
     "https://cursor.com", 200.0, CURSOR_MODELS},
    {"claude", "Claude Code", "Anthropic", "international", "终端 Agent · Claude 系列模型",
     "https://www.anthropic.com/claude-code", 300.0, CLAUDE_MODELS},
    {"copilot", "GitHub Copilot", "Microsoft", "international", "IDE 内联补全与 Chat",
     "https://github.com/features/copilot", 100.0, COPILOT_MODELS},
    {"windsurf", "Windsurf", "Codeium", "international", "Cascade Agent IDE",
     "https://windsurf.com", 150.0, WINDSURF_MODELS},
    {"cline", "Cline", "Cline", "international", "VS Code 开源 Agent 插件", "https://cline.bot",
     80.0, CLINE_MODELS},
}};

const PlatformInfo* get_platform(std::string_view key) {
  if (key.empty()) return nullptr;
  const std::string lower = to_lower(key);
  for (const auto& platform : PLATFORMS) {
    if (platform.key == lower) return &platform;
  }
  return nullptr;
}

// Covers more sources than PLATFORMS: "codex" has the display name "Codex CLI" here, but
// get_platform("codex") gives nullptr.
const std::array<ToolName, 26> TOOL_NAMES = {{
    {"claude", "Claude Code"},     {"cursor", "Cursor"},
    {"continue", "Continue"},      {"codeium", "Codeium"},
    {"echobird", "EchoBird"},      {"graphify", "graphify"},
    {"manual", "手动导入"},        {"copilot", "GitHub Copilot"},
    {"windsurf", "Windsurf"},      {"cline", "Cline"},
    {"codex", "Codex CLI"},        {"traecode", "TraeCode CLI"},
    {"codefuse", "CodeFuse"},      {"iflow", "iFlow CLI"},
    {"codebuddy", "CodeBuddy CLI"}, {"qoder", "Qoder"},
    {"opencode", "OpenCode"},      {"kilo", "Kilo"},
    {"mimocode", "MiMo Code"},     {"roo-code", "Roo Code"},
    {"zoo-code", "Zoo Code"},      {"kilo-code", "Kilo Code"},
    {"gemini-cli", "Gemini CLI"},  {"qwen-code", "Qwen Code"},
    {"kimi", "Kimi CLI"},          {"kimi-code", "Kimi Code"},
}};

const std::string_view* tool_display_name(std::string_view source) {
  const std::string key = to_lower(source);
  for (const ToolName& t : TOOL_NAMES) {
    // The loop variable must stay a reference, since the address returned has to be that of the
    // table's entry and not of a local copy.
    if (t.source == key) return &t.name;
  }
  return nullptr;
}

}  // namespace abacor
