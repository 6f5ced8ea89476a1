#pragma once
// The task folders of the Cline family of editor extensions (Cline, Roo
// Code, Zoo Code, Kilo Code before its own database) to usage events of the
// tool's source. Each task keeps `ui_messages.json`, an array of the
// messages its panel shows; every model request is one message of type
// "say", say "api_req_started", whose `text` is a JSON object with the
// request's `tokensIn`, `tokensOut`, `cacheReads`, `cacheWrites`, `cost` and,
// in the Roo line, `apiProtocol`. The file is rewritten whole as the task
// goes on, so it is read whole and each request is stored once under its
// key: the tool, the task id and the message's `ts` (milliseconds), which
// the tool never changes, while the message's index moves when the user
// deletes messages or restores a checkpoint.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abacor/ingest/readers.h"

namespace abacor::ingest {

struct ClineFamilyTool {
  std::string_view source;  // the events' source
  std::string_view label;
  std::string_view extension_id;  // its folder in globalStorage
};

inline constexpr ClineFamilyTool CLINE_FAMILY[] = {
    {"cline", "Cline", "saoudrizwan.claude-dev"},
    {"roo-code", "Roo Code", "rooveterinaryinc.roo-cline"},
    {"zoo-code", "Zoo Code", "zoocodeorganization.zoo-code"},
    {"kilo-code", "Kilo Code", "kilocode.kilo-code"},
};

// The editors whose user-data folder (%APPDATA%, ~/.config or
// ~/Library/Application Support, joined with the name) holds extensions'
// globalStorage.
inline constexpr std::string_view VSCODE_FAMILY_APPS[] = {"Code",   "Code - Insiders", "VSCodium",
                                                          "Cursor", "Windsurf",        "CodeBuddy"};

// The tasks folders of `tool` that exist, each once: globalStorage/<id>/tasks
// of every editor of VSCODE_FAMILY_APPS, of the remote server
// (~/.vscode-server/data/User) and, for Cline, ~/.cline/data/tasks.
std::vector<std::filesystem::path> cline_task_folders(const ClineFamilyTool& tool);
// <tasks folder>/<task id>/ui_messages.json of every task, sorted.
std::vector<std::filesystem::path> cline_task_files(const ClineFamilyTool& tool);

// The models a task used over time.
struct ClineTaskModels {
  std::vector<std::pair<double, std::string>> by_time;  // (ms, model), in time order
  std::optional<std::string> fallback;                  // when no time applies
  // The model in use at `ts`: the last one chosen at or before it, else the
  // first one chosen, else the fallback.
  std::optional<std::string> at(double ts) const;
};

// task_metadata.json's `model_usage` ({ts, model_id}), else the <model>
// tags of the environment details in api_conversation_history.json's user
// messages (with their `ts`).
// Files that are missing or unreadable give no models.
ClineTaskModels read_cline_task_models(const std::filesystem::path& task_folder);

// The calls of one ui_messages.json text (pure). Throws ParseError when the
// text is not a JSON array; a request whose `text` is not JSON, or whose
// counts are unreadable, is noted in the read's report and passed over. A
// request without tokens yet (still running) gives nothing and no key, so a
// later read takes it. With apiProtocol "openai", or without a protocol when
// `tokensIn` is exactly cacheReads + cacheWrites (Cline's DeepSeek-style
// count), `tokensIn` counts the cache, which is taken out of the input.
FileRead parse_cline_ui_messages(std::string_view source, std::string_view task_id,
                                 std::string_view text, const ClineTaskModels& models);

// The whole file read: its task folder names the task and holds the models.
FileRead read_cline_task(std::string_view source, const std::filesystem::path& ui_messages);

// Cline CLI 3.x keeps each session apart from the extension's tasks:
// <sessions>/<id>/<id>.json (session_id, model, workspace_root) and the
// growing <sessions>/<id>/<id>.messages.json ({messages: [...]}), whose
// assistant messages carry `metrics` {inputTokens, outputTokens,
// cacheReadTokens, cacheWriteTokens, cost} (inputTokens counting the cache
// reads and writes), `modelInfo.id` and `ts`. The session's own rollup
// (metadata.usage, aggregateUsage) is never read: it repeats the messages
// and folds in sub-agents that are sessions of their own. Events of source
// "cline", keyed by session and message id.
//
// <sessions> is CLINE_SESSION_DATA_DIR, else CLINE_DATA_DIR/sessions, else
// CLINE_DIR/data/sessions, else ~/.cline/data/sessions.
std::filesystem::path cline_cli_sessions_dir();
// <sessions>/<id>/<id>.messages.json, sorted.
std::vector<std::filesystem::path> cline_cli_session_files();
// The calls of a messages document (pure); `session_model` names the model of
// messages without modelInfo. Throws ParseError when it has no messages list.
FileRead parse_cline_cli_messages(std::string_view session_id, std::string_view text,
                                  const std::optional<std::string>& session_model,
                                  const std::optional<std::string>& project = std::nullopt);
FileRead read_cline_cli_session(const std::filesystem::path& messages);

}  // namespace abacor::ingest
