#include "abacor/ingest/cline_tasks.h"

#include <algorithm>
#include <system_error>

#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/ingest/tool_calls.h"
#include "abacor/paths.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

std::string entry_detail(std::size_t index, std::string_view why) {
  return "第 " + std::to_string(index + 1) + " 条消息：" + std::string(why);
}

FileRead calls_of(std::string_view source, std::string_view task_id, JsonElement doc, const ClineTaskModels& models) {
  if (!doc.is_array()) throw ParseError("ui_messages.json 不是消息列表");
  FileRead out;
  out.position = 1;
  simdjson::dom::parser inner = line_parser();
  std::size_t index = 0;
  const simdjson::dom::array messages = doc.get_array().value();
  for (JsonElement item : messages) {
    const std::size_t i = index++;
    if (!item.is_object()) continue;
    const JsonObject message = item.get_object().value();
    if (member_text(message, "type") != "say" || member_text(message, "say") != "api_req_started") continue;
    const auto text = member_text(message, "text");
    if (!text || text->empty()) continue;
    JsonElement request_doc;
    const auto error = inner.parse(text->data(), text->size(), true).get(request_doc);
    if (error || !request_doc.is_object()) {
      out.report.skip_line(0, error == simdjson::DEPTH_ERROR ? SkipReason::too_deep : SkipReason::not_json,
                           entry_detail(i, line_excerpt(*text)));
      continue;
    }
    const JsonObject request = request_doc.get_object().value();
    std::int64_t tokens_in = 0, tokens_out = 0, cache_reads = 0, cache_writes = 0;
    try {
      tokens_in = member_count(request, "tokensIn");
      tokens_out = member_count(request, "tokensOut");
      cache_reads = member_count(request, "cacheReads");
      cache_writes = member_count(request, "cacheWrites");
    } catch (const ParseError& e) {
      out.report.skip_line(0, SkipReason::bad_number, entry_detail(i, e.what()));
      continue;
    }
    if (tokens_in + tokens_out + cache_reads + cache_writes == 0) continue;
    const std::optional<std::string_view> protocol = member_text(request, "apiProtocol");
    const std::optional<double> ts = member_number(message, "ts");
    const std::optional<std::string> when = ts ? epoch_ms_text(*ts) : std::nullopt;

    Json raw{{"ts", ts ? Json(*ts) : Json()},     {"tokensIn", tokens_in},     {"tokensOut", tokens_out},
             {"cacheReads", cache_reads},         {"cacheWrites", cache_writes}};
    if (const auto cost = member_number(request, "cost")) raw["cost"] = *cost;
    if (protocol) raw["apiProtocol"] = std::string(*protocol);

    ToolCall call;
    call.source = source;
    call.timestamp = when ? *when : utc_now_iso();
    call.model = models.at(ts.value_or(0));
    call.input = protocol == "openai" ? input_without_cache(tokens_in, cache_reads + cache_writes) : tokens_in;
    call.output = tokens_out;
    call.cache_read = cache_reads;
    call.cache_write = cache_writes;
    call.session_id = std::string(task_id);
    call.raw_json = dump_json(raw);
    std::string key = std::string(source) + ":" + std::string(task_id) + ":";
    key += when ? json_text(*field(message, "ts")) : "#" + std::to_string(i);
    add_call(out, std::move(call), key);
  }
  return out;
}

// The text of the first <model> tag in `text`, or nothing.
std::optional<std::string> model_tag(std::string_view text) {
  constexpr std::string_view OPEN = "<model>", CLOSE = "</model>";
  const std::size_t open = text.find(OPEN);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t begin = open + OPEN.size();
  const std::size_t close = text.find(CLOSE, begin);
  if (close == std::string_view::npos || close == begin || close - begin > 200) return std::nullopt;
  return std::string(text.substr(begin, close - begin));
}

// The Roo line names the model of each request in the environment details
// it sends with the user's message: api_conversation_history.json's user
// messages, each with its `ts`.
void history_models(const fs::path& history, ClineTaskModels& out) {
  simdjson::dom::parser parser = line_parser();
  const JsonElement doc = load_document(parser, history);
  if (!doc.is_array()) return;
  const simdjson::dom::array messages = doc.get_array().value();
  for (JsonElement item : messages) {
    if (!item.is_object()) continue;
    const JsonObject message = item.get_object().value();
    JsonElement content;
    if (member_text(message, "role") != "user" || message["content"].get(content) || !content.is_array()) continue;
    const simdjson::dom::array blocks = content.get_array().value();
    for (JsonElement block : blocks) {
      if (!block.is_object()) continue;
      const auto text = member_text(block.get_object().value(), "text");
      std::optional<std::string> model = text ? model_tag(*text) : std::nullopt;
      if (!model) continue;
      if (const auto ts = member_number(message, "ts")) {
        out.by_time.emplace_back(*ts, *model);
      } else {
        out.fallback = std::move(model);
      }
      break;
    }
  }
}

}  // namespace

std::optional<std::string> ClineTaskModels::at(double ts) const {
  if (by_time.empty()) return fallback;
  const std::string* chosen = &by_time.front().second;
  for (const auto& [when, model] : by_time) {
    if (when > ts) break;
    chosen = &model;
  }
  return *chosen;
}

std::vector<fs::path> cline_task_folders(const ClineFamilyTool& tool) {
  const UserFolders folders = user_folders();
  const fs::path storage = fs::path("User") / "globalStorage" / std::string(tool.extension_id) / "tasks";
  std::vector<fs::path> candidates;
  for (std::string_view app : VSCODE_FAMILY_APPS) candidates.push_back(folders.roaming / std::string(app) / storage);
  candidates.push_back(folders.home / ".vscode-server" / "data" / storage);
  if (tool.source == "cline") candidates.push_back(folders.home / ".cline" / "data" / "tasks");
  std::vector<fs::path> out;
  for (fs::path& p : candidates) {
    if (folder_exists(p)) out.push_back(std::move(p));
  }
  return without_equivalents(std::move(out));
}

std::vector<fs::path> cline_task_files(const ClineFamilyTool& tool) {
  std::vector<fs::path> out;
  for (const fs::path& tasks : cline_task_folders(tool)) {
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      fs::path file = it->path() / "ui_messages.json";
      if (fs::is_regular_file(file, type_ec)) out.push_back(std::move(file));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

ClineTaskModels read_cline_task_models(const fs::path& task_folder) {
  ClineTaskModels out;
  std::error_code ec;
  const fs::path metadata = task_folder / "task_metadata.json";
  const fs::path history = task_folder / "api_conversation_history.json";
  try {
    if (fs::is_regular_file(metadata, ec)) {
      simdjson::dom::parser parser = line_parser();
      const JsonElement doc = load_document(parser, metadata);
      JsonElement usage;
      if (doc.is_object() && !doc["model_usage"].get(usage) && usage.is_array()) {
        const simdjson::dom::array entries = usage.get_array().value();
        for (JsonElement entry : entries) {
          if (!entry.is_object()) continue;
          const JsonObject o = entry.get_object().value();
          const auto model = member_text(o, "model_id");
          if (!model || model->empty()) continue;
          out.by_time.emplace_back(member_number(o, "ts").value_or(0), std::string(*model));
        }
      }
    }
    if (out.by_time.empty() && fs::is_regular_file(history, ec)) history_models(history, out);
  } catch (const std::exception&) {
    // A file being rewritten names no models this time.
  }
  std::stable_sort(out.by_time.begin(), out.by_time.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

FileRead parse_cline_ui_messages(std::string_view source, std::string_view task_id, std::string_view text,
                                 const ClineTaskModels& models) {
  simdjson::dom::parser parser = line_parser();
  const JsonElement doc = parse_document(parser, text);
  return calls_of(source, task_id, doc, models);
}

FileRead read_cline_task(std::string_view source, const fs::path& ui_messages) {
  simdjson::dom::parser parser = line_parser();
  const JsonElement doc = load_document(parser, ui_messages);
  const fs::path task = ui_messages.parent_path();
  return calls_of(source, path_to_utf8(task.filename()), doc, read_cline_task_models(task));
}

}  // namespace abacor::ingest
