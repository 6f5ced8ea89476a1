#pragma once
// The chats of Gemini CLI and of its fork Qwen Code to usage events of
// source "gemini-cli" and "qwen-code".
//
// Gemini CLI keeps a session under <home>/tmp/<project>/chats/: up to 0.38
// one JSON document rewritten whole ({sessionId, startTime, messages[]}),
// from 0.39 JSON Lines (a header line with the sessionId, one line per
// message, `$set` lines changing the session's own fields, which carry no
// usage). A message of type "gemini" has `id`, `timestamp`, `model` and
// `tokens` {input, output, cached, thoughts, tool}; `input` counts `cached`.
// Its id is random, so a call is keyed by it alone: a session converted from
// the old document to lines counts nothing twice.
//
// Qwen Code keeps <home>/projects/<project>/chats/<sessionId>.jsonl with
// Claude Code's envelope (uuid, sessionId, timestamp, type, cwd); a line of
// type "assistant" has `model` and `usageMetadata` {promptTokenCount,
// candidatesTokenCount, thoughtsTokenCount, cachedContentTokenCount},
// promptTokenCount counting the cached tokens. The same figures come again
// in "system" ui_telemetry lines, which are not counted. A call is keyed by
// its uuid and time (a resumed session may copy earlier lines).
//
// In both, thoughts are billed as output and are added to it.

#include <filesystem>
#include <string_view>
#include <vector>

#include "abacor/ingest/readers.h"

namespace abacor::ingest {

// GEMINI_CLI_HOME (its .gemini folder when it has one, else itself), else
// ~/.gemini.
std::filesystem::path gemini_cli_home();
// QWEN_DATA_DIR, else ~/.qwen.
std::filesystem::path qwen_code_home();

// tmp/*/chats/session-*.json, sorted.
std::vector<std::filesystem::path> gemini_session_documents();
// tmp/*/chats/session-*.jsonl, sorted.
std::vector<std::filesystem::path> gemini_session_logs();
// projects/*/chats/*.jsonl, sorted.
std::vector<std::filesystem::path> qwen_session_logs();

// The calls of a whole session document (pure). Throws ParseError when the
// text is not a JSON object with a `messages` list; a message whose counts
// are unreadable is noted and passed over.
FileRead parse_gemini_session_document(std::string_view text);
FileRead read_gemini_session_document(const FileReadRequest& req);
// The lines after the request's position.
FileRead read_gemini_session_log(const FileReadRequest& req);
FileRead read_qwen_session_log(const FileReadRequest& req);

}  // namespace abacor::ingest
