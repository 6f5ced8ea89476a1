#pragma once
// A generator of the coding agents' session files for benchmarks, in the
// shapes their readers take (ingest/cline_tasks, gemini_chats, kimi_wires):
// long texts (code with Chinese comments) between the lines or messages that
// carry usage, so that most bytes are what a reader passes over, as in real
// sessions. Deterministic for a seed.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace abacor::bench {

struct AgentToolCorpus {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;  // distinct calls a correct reader stores
};

// The tools: "cline", "gemini-cli" (session lines), "gemini-cli-json"
// (session documents), "qwen-code", "kimi", "kimi-code".
inline constexpr std::string_view AGENT_TOOLS[] = {
    "cline", "gemini-cli-json", "gemini-cli", "qwen-code", "kimi", "kimi-code"};

// Writes about `bytes` of `tool`'s files where the tool keeps them below
// `home`.
AgentToolCorpus write_agent_tool_home(std::string_view tool, const std::filesystem::path& home,
                                      std::uint64_t bytes, std::uint64_t seed);

}  // namespace abacor::bench
