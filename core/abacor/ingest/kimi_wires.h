#pragma once
// The wire logs of Kimi CLI and of its successor Kimi Code to usage events
// of source "kimi" and "kimi-code". Both count input apart from the cache
// (Anthropic-style): their counts are stored as they are.
//
// Kimi CLI: <share>/sessions/<work-dir hash>/<session>/wire.jsonl and
// .../subagents/<id>/wire.jsonl; a line {"timestamp": <s>, "message":
// {"type": "StatusUpdate", "payload": {"message_id", "token_usage":
// {input_other, input_cache_read, input_cache_creation, output}}}} is one
// call. The lines name no model: KIMI_MODEL_NAME, else the default model of
// <share>/config.toml, else "kimi-auto". Keyed by session and message id.
//
// Kimi Code: <home>/sessions/wd_*/<session>/agents/<agent>/wire.jsonl; a
// "usage.record" line {model, usage {inputOther, output, inputCacheRead,
// inputCacheCreation}, time (ms)} is one call, whose `model` is only the
// configured alias: the real model is that of the "llm.request" lines
// (modelAlias -> model) before it. A sub-agent's calls are only in its own
// wire, so every wire is read. Keyed by session, agent and line; a read ends
// before the last "llm.request" it met, so that the next read from there
// knows the model again (the calls read twice are stored once).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/ingest/readers.h"

namespace abacor::ingest {

// KIMI_SHARE_DIR, else ~/.kimi.
std::filesystem::path kimi_share_dir();
// KIMI_CODE_HOME alone when set; else ~/.kimi-code and the desktop app's
// runtime home (<app data>/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home)
// that exist.
std::vector<std::filesystem::path> kimi_code_homes();

// Every session's and sub-agent's wire.jsonl, sorted.
std::vector<std::filesystem::path> kimi_wire_files();
std::vector<std::filesystem::path> kimi_code_wire_files();

// The model of Kimi CLI's calls from config.toml's text: the `model` of the
// [models.<default_model>] table, else the default_model itself; nothing
// when there is no default_model.
std::optional<std::string> kimi_config_model(std::string_view config_toml);

FileRead read_kimi_wire(const FileReadRequest& req);
FileRead read_kimi_code_wire(const FileReadRequest& req);

}  // namespace abacor::ingest
