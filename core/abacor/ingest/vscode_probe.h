#pragma once
// Whether VS Code (stable or Insiders) is installed for this user and which
// AI coding extensions it holds, from a few conventional folders only.
// Presence says nothing about usage that can be read.

#include <string_view>

#include "abacor/util/json.h"

namespace abacor::ingest {

struct VscodeAiExtension {
  std::string_view extension_id;
  std::string_view source;
  std::string_view label;
  std::string_view task_folder;  // empty: none
};

inline constexpr VscodeAiExtension VSCODE_AI_EXTENSIONS[] = {
    {"saoudrizwan.claude-dev", "cline", "Cline", "tasks"},
    {"continue.continue", "continue", "Continue", ""},
    {"GitHub.copilot", "copilot", "GitHub Copilot", ""},
    {"GitHub.copilot-chat", "copilot", "GitHub Copilot", ""},
    {"codeium.codeium", "codeium", "Codeium", ""},
};

// {vscode_installed, variants, extensions, by_source, findings, scope}.
// Reads the Continue summary for Continue's sessions.
Json probe_vscode_ai();

}  // namespace abacor::ingest
