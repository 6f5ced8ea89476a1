#pragma once
// Ingest coverage: per AI tool platform, what the store already holds
// compared with what this machine offers (log files, Cursor state databases,
// VS Code extensions), a status and a sentence telling the user what to do
// next; and the sidebar's list of tool platforms built from it. Reads only.

#include <string_view>

#include "abacor/util/json.h"

namespace abacor::ingest {

struct PlatformSpec {
  std::string_view source;
  std::string_view label;
  bool auto_scan;
  std::string_view path_summary;  // empty for manual platforms
  std::string_view reason;        // missing reason (automatic) or manual reason
};

inline constexpr PlatformSpec PLATFORM_SPECS[] = {
    {"claude", "Claude Code", true, "~/.claude/projects/**/*.jsonl",
     "未找到 Claude Code 会话日志（需安装并在本机使用过 Claude Code）"},
    {"cursor", "Cursor", true, "%APPDATA%/Cursor/User/globalStorage/state.vscdb",
     "未找到 Cursor 的 state.vscdb，或其中没有带上下文大小的 Composer 会话"},
    {"copilot", "GitHub Copilot", false, "",
     "Copilot 无统一本地用量日志；若在 VS Code 中安装插件可在此显示，用量需手动导入"},
    {"windsurf", "Windsurf", false, "", "暂未接入自动扫描，需手动上传 CSV/JSON（source 填 windsurf）"},
    {"cline", "Cline (VS Code)", true, "%APPDATA%/Code/.../saoudrizwan.claude-dev/tasks",
     "未在 VS Code 中发现 Cline 插件数据目录"},
    {"continue", "Continue (VS Code)", true, "~/.continue/sessions/*.json",
     "未找到 Continue 会话数据（需在 VS Code 中安装 Continue 并产生聊天记录）"},
    {"codeium", "Codeium (VS Code)", true, "%APPDATA%/Code/.../codeium.codeium",
     "未在 VS Code globalStorage 中发现 Codeium 用量文件"},
    {"graphify", "graphify", true, "graphify-out/cost.json", "未找到 graphify-out/cost.json"},
    {"echobird", "EchoBird", true, "%APPDATA%/EchoBird", "未找到 EchoBird 本地用量文件"},
    {"codex", "Codex CLI", true, "~/.codex/sessions/**/rollout-*.jsonl",
     "未找到 Codex 会话日志（$CODEX_HOME 或 ~/.codex 下的会话与归档会话）"},
    {"traecode", "TraeCode CLI", true, "~/.trae/cli/sessions/**/rollout-*.jsonl", "未找到 TraeCode CLI 会话日志"},
    {"codefuse", "CodeFuse", true, "~/.codefuse/engine/codex/sessions/**/rollout-*.jsonl",
     "未找到 CodeFuse 会话日志"},
    {"iflow", "iFlow CLI", true, "~/.iflow/projects/**/*.jsonl", "未找到 iFlow CLI 会话日志（$IFLOW_HOME 或 ~/.iflow）"},
    {"codebuddy", "CodeBuddy CLI", true, "~/.codebuddy/projects/**/*.jsonl",
     "未找到 CodeBuddy CLI 会话日志（$CODEBUDDY_HOME 或 ~/.codebuddy）"},
    {"qoder", "Qoder", true, "~/.qoder/projects/**/*.jsonl",
     "未找到 Qoder 会话日志；Qoder 托管模型不在本地记录 token，仅自带密钥时可读"},
    {"opencode", "OpenCode", true, "~/.local/share/opencode/opencode*.db",
     "未找到 OpenCode 数据库（$OPENCODE_DATA_DIR 或 ~/.local/share/opencode）"},
    {"kilo", "Kilo CLI / Kilo Code", true, "~/.local/share/kilo/kilo.db", "未找到 Kilo 数据库 kilo.db"},
    {"mimocode", "MiMo Code", true, "~/.local/share/mimocode/mimocode.db", "未找到 MiMo Code 数据库"},
    {"roo-code", "Roo Code", true, "%APPDATA%/Code/.../rooveterinaryinc.roo-cline/tasks",
     "未在 VS Code 系编辑器（Code、Cursor、Windsurf 等）中发现 Roo Code 任务记录"},
    {"zoo-code", "Zoo Code", true, "%APPDATA%/Code/.../zoocodeorganization.zoo-code/tasks",
     "未在 VS Code 系编辑器（Code、Cursor、Windsurf 等）中发现 Zoo Code 任务记录"},
    {"kilo-code", "Kilo Code", true, "%APPDATA%/Code/.../kilocode.kilo-code/tasks",
     "未在 VS Code 系编辑器（Code、Cursor、Windsurf 等）中发现 Kilo Code 任务记录"},
    {"gemini-cli", "Gemini CLI", true, "~/.gemini/tmp/*/chats/session-*.json[l]",
     "未找到 Gemini CLI 会话记录（GEMINI_CLI_HOME 或 ~/.gemini）"},
    {"qwen-code", "Qwen Code", true, "~/.qwen/projects/*/chats/*.jsonl",
     "未找到 Qwen Code 会话记录（QWEN_DATA_DIR 或 ~/.qwen）"},
    {"kimi", "Kimi CLI", true, "~/.kimi/sessions/*/*/wire.jsonl",
     "未找到 Kimi CLI 会话记录（KIMI_SHARE_DIR 或 ~/.kimi）"},
    {"kimi-code", "Kimi Code", true, "~/.kimi-code/sessions/wd_*/*/agents/*/wire.jsonl",
     "未找到 Kimi Code 会话记录（KIMI_CODE_HOME 或 ~/.kimi-code）"},
};

inline constexpr double COVERAGE_CACHE_TTL = 90.0;

// `connected_count`, `platforms`, `discovery` (the light discovery),
// `vscode`, `cursor_vscdb_bubbles`, `note`; cached COVERAGE_CACHE_TTL seconds.
Json get_ingest_coverage();

// Empties the coverage cache (after demonstration data or a resync changed
// what the store holds).
void clear_coverage_cache();

// `platforms` (sidebar items), `total`, `scan_scope`.
Json build_nav_platforms();

// The sidebar icon of a source: a fixed two-letter mark, else its first two
// letters in upper case.
std::string platform_nav_icon(std::string_view source);

}  // namespace abacor::ingest
