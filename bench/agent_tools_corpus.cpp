/*
 * Fills a home directory with synthetic session files for one coding agent until a byte target is
 * reached, and counts the files, bytes and calls written. write_agent_tool_home picks the format
 * writer by tool name and passes one Random and one AgentToolCorpus through every call. Writer
 * adds its output to those shared counts, and the same byte count ends both a session file and the
 * whole home. The generator state runs on from file to file, so the content depends on the seed
 * and on the order of the draws.
 */
#include "agent_tools_corpus.h"

#include <fstream>
#include <initializer_list>
#include <string>

namespace abacor::bench {

namespace fs = std::filesystem;

namespace {

// The parts joined (a chain of std::string + literal trips GCC 12's
// -Wrestrict, a known false positive).
std::string cat(std::initializer_list<std::string_view> parts) {
  // The views may point at temporaries in the caller's braced list, which live only until the full
  // expression ends, so they are copied here and not kept. Such a list is evaluated left to right,
  // which fixes the order of the random draws inside it.
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// A linear congruential generator modulo 2^64. The low bits of such a generator repeat after short
// periods, so next() returns only the top 31 bits, values below 2^31.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  // Both ends are included: between(1, 4) is 1 + next() % 4, so 1 to 4. `hi` must not be below
  // `lo`.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// About `bytes` of code with Chinese comments, as JSON string content
// (quotes and line ends escaped).
std::string code_text(Random& r, std::uint64_t bytes) {
  static const char* const LINES[] = {
      "// 读取配置并校验字段\\n",
      "const cfg = JSON.parse(fs.readFileSync(path, \\\"utf8\\\"));\\n",
      "if (!cfg.port) throw new Error(\\\"缺少端口\\\");\\n",
      "for (const item of items) { total += item.price * item.count; }\\n",
      "\\tconsole.log(`处理 ${items.length} 条记录`);\\n",
      "export function handler(req, res) { res.json({ ok: true }); }\\n",
  };
  std::string out;
  while (out.size() < bytes) out += LINES[r.next() % 6];
  return out;
}

class Writer {
 public:
  Writer(const fs::path& file, AgentToolCorpus& stats) : stats_(stats) {
    fs::create_directories(file.parent_path());
    out_.open(file, std::ios::binary | std::ios::trunc);
    ++stats_.files;
  }
  void put(const std::string& text) {
    out_ << text;
    stats_.bytes += text.size();
  }

 private:
  std::ofstream out_;
  AgentToolCorpus& stats_;
};

// Makes JSON text fit inside a JSON string. What code_text already escaped gains a second level:
// the two characters \n become \\n, which parsing the outer document turns back. Raw control
// characters pass unchanged, so the input must hold none.
std::string escaped(const std::string& json) {
  std::string out;
  for (char c : json) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One Cline task: about `bytes` of ui_messages.json.
void cline_task(const fs::path& folder, std::uint64_t bytes, Random& r, std::uint64_t& ts,
                AgentToolCorpus& stats) {
  {
    // These bytes are counted before `start` is taken, so they are not part of the task's `bytes`.
    // The entry carries `ts` before it advances, so the model is dated earlier than every request
    // of the task.
    Writer meta(folder / "task_metadata.json", stats);
    meta.put(cat(
        {R"({"files_in_context":[],"model_usage":[{"ts":)", num(ts),
         R"(,"model_id":"claude-sonnet-4-5-20250929","model_provider_id":"anthropic","mode":"act"}]})"}));
  }
  Writer w(folder / "ui_messages.json", stats);
  const std::uint64_t start = stats.bytes;
  w.put("[");
  bool first = true;
  while (stats.bytes - start < bytes) {
    if (!first) w.put(",");
    first = false;
    ts += r.between(500, 20000);
    const std::string request =
        cat({R"({"request":"[read_file] Result:)", code_text(r, r.between(200, 2000)),
             R"(","tokensIn":)", num(r.between(10, 4000)), R"(,"tokensOut":)",
             num(r.between(10, 2000)), R"(,"cacheWrites":)", num(r.between(0, 3000)),
             R"(,"cacheReads":)", num(r.between(0, 90000)), R"(,"cost":0.0123})"});
    w.put(cat({R"({"ts":)", num(ts), R"(,"type":"say","say":"api_req_started","text":")",
               escaped(request), "\"}"}));
    ++stats.calls;
    for (std::uint64_t k = r.between(1, 4); k > 0; --k) {
      ts += 1;
      w.put(cat({R"(,{"ts":)", num(ts), R"(,"type":"say","say":"text","text":")",
                 code_text(r, r.between(300, 3000)), R"(","partial":false})"}));
    }
  }
  w.put("]");
}

// A user message and the model's answer, `separator` between them.
std::string gemini_messages(Random& r, std::uint64_t n, std::uint64_t session,
                            std::string_view separator) {
  // File and message number together keep ids apart across files: n = 7 in file 3 gives u3-7 for
  // the question and g3-7 for the answer.
  const std::string id = cat({num(session), "-", num(n)});
  return cat(
      {R"({"id":"u)", id, R"(","timestamp":"2026-03-05T10:00:02.000Z","type":"user","content":")",
       code_text(r, r.between(200, 1500)), R"("})", separator, R"({"id":"g)", id,
       R"(","timestamp":"2026-03-05T10:00:09.300Z","type":"gemini","content":")",
       code_text(r, r.between(500, 3000)), R"(","tokens":{"input":)", num(r.between(1000, 90000)),
       R"(,"output":)", num(r.between(10, 3000)), R"(,"cached":)", num(r.between(0, 900)),
       R"(,"thoughts":)", num(r.between(0, 500)), R"(,"tool":0},"model":"gemini-2.5-pro"})"});
}

void gemini_session(const fs::path& file, bool lines, const std::string& name, std::uint64_t bytes,
                    std::uint64_t file_no, Random& r, AgentToolCorpus& stats) {
  Writer w(file, stats);
  const std::uint64_t start = stats.bytes;
  const std::string head =
      cat({R"({"sessionId":"s)", name, R"(","startTime":"2026-03-05T10:00:00.000Z")"});
  // `head` lacks its closing brace. In the line format it is closed at once and forms a record of
  // its own; in the document format it stays open around the messages array until the end of the
  // function closes both.
  w.put(lines ? cat({head, "}\n"}) : cat({head, R"(,"messages":[)"}));
  for (std::uint64_t n = 0; stats.bytes - start < bytes; ++n) {
    if (lines) {
      w.put(cat({gemini_messages(r, n, file_no, "\n"), "\n",
                 R"({"$set":{"lastUpdated":"2026-03-05T10:00:09.300Z"}})", "\n"}));
    } else {
      w.put(cat({n > 0 ? "," : "", gemini_messages(r, n, file_no, ",")}));
    }
    ++stats.calls;
  }
  if (!lines) w.put("]}");
}

void qwen_session(const fs::path& file, const std::string& name, std::uint64_t bytes, Random& r,
                  AgentToolCorpus& stats) {
  Writer w(file, stats);
  const std::uint64_t start = stats.bytes;
  for (std::uint64_t n = 0; stats.bytes - start < bytes; ++n) {
    // The three records of a round share this head, uuid included. The milliseconds stay three
    // digits, 100 to 999, and n = 0 and n = 900 both give 100, so the uuid and not the time tells
    // rounds apart.
    const std::string head =
        cat({R"({"uuid":"q)", name, "-", num(n), R"(","sessionId":"s)", name,
             R"(","timestamp":"2026-06-15T14:40:22.)", num(100 + n % 900), "Z\","});
    w.put(
        cat({head, R"("type":"user","cwd":"/home/dev","message":{"role":"user","parts":[{"text":")",
             code_text(r, r.between(200, 1500)), "\"}]}}\n"}));
    // Telemetry with a token count of its own, which stats.calls leaves out: a round is one call,
    // that of the assistant record.
    w.put(cat(
        {head,
         R"("type":"system","subtype":"ui_telemetry","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","input_token_count":1}}})",
         "\n"}));
    w.put(cat(
        {head,
         R"("type":"assistant","model":"qwen3-coder-plus","message":{"role":"model","parts":[{"text":")",
         code_text(r, r.between(500, 3000)), R"("}]},"usageMetadata":{"promptTokenCount":)",
         num(r.between(1000, 90000)), R"(,"candidatesTokenCount":)", num(r.between(10, 3000)),
         R"(,"thoughtsTokenCount":0,"cachedContentTokenCount":)", num(r.between(0, 900)), "}}\n"}));
    ++stats.calls;
  }
}

void kimi_wire(const fs::path& file, std::uint64_t bytes, Random& r, AgentToolCorpus& stats) {
  Writer w(file, stats);
  const std::uint64_t start = stats.bytes;
  for (std::uint64_t n = 0; stats.bytes - start < bytes; ++n) {
    w.put(cat(
        {R"({"timestamp":1767400000.5,"message":{"type":"ToolResult","payload":{"tool_call_id":"t","output":")",
         code_text(r, r.between(500, 4000)), "\"}}}\n"}));
    // The id starts again at m0 in each file and the timestamp is fixed, so the id alone does not
    // identify a call across the home.
    w.put(cat(
        {R"({"timestamp":1767400003.5,"message":{"type":"StatusUpdate","payload":{"context_usage":0.12,"token_usage":{"input_other":)",
         num(r.between(10, 4000)), R"(,"output":)", num(r.between(10, 2000)),
         R"(,"input_cache_read":)", num(r.between(0, 90000)),
         R"(,"input_cache_creation":0},"message_id":"m)", num(n), "\"}}}\n"}));
    ++stats.calls;
  }
}

void kimi_code_wire(const fs::path& file, std::uint64_t bytes, Random& r, AgentToolCorpus& stats) {
  Writer w(file, stats);
  const std::uint64_t start = stats.bytes;
  for (std::uint64_t n = 0; stats.bytes - start < bytes; ++n) {
    // The line end is a separate ordinary literal, since a raw one would keep the backslash and
    // the n. This record ties the alias "default" to a model; the usage record below gives only
    // the alias.
    w.put(
        R"({"type":"llm.request","model":"kimi-k2.6","modelAlias":"default","turnStep":"1.1","time":1767500000100})"
        "\n");
    w.put(cat({R"({"type":"context.append_loop_event","event":{"type":"tool.result","output":")",
               code_text(r, r.between(500, 4000)), "\"},\"time\":1767500000200}\n"}));
    w.put(cat({R"({"type":"usage.record","model":"default","usage":{"inputOther":)",
               num(r.between(10, 4000)), R"(,"output":)", num(r.between(10, 2000)),
               R"(,"inputCacheRead":)", num(r.between(0, 90000)),
               R"(,"inputCacheCreation":0},"usageScope":"turn","time":1767500004000})", "\n"}));
    ++stats.calls;
  }
}

}  // namespace

AgentToolCorpus write_agent_tool_home(std::string_view tool, const fs::path& home,
                                      std::uint64_t bytes, std::uint64_t seed) {
  AgentToolCorpus stats;
  Random r{seed};
  std::uint64_t ts = 1767225600000;
  // With `bytes` at 100,000,000 this makes at most 50 session files, as each reaches at least
  // PER_FILE. Cline's limit is a quarter of it, so at most 200 tasks of two files.
  constexpr std::uint64_t PER_FILE = 2'000'000;
  for (std::uint64_t file = 1; stats.bytes < bytes; ++file) {
    const std::string name = num(1000000 + file);
    if (tool == "cline") {
      cline_task(home / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks" / name,
                 PER_FILE / 4, r, ts, stats);
    } else if (tool == "gemini-cli" || tool == "gemini-cli-json") {
      const bool lines = tool == "gemini-cli";
      gemini_session(
          home / ".gemini/tmp/p1/chats" / cat({"session-", name, lines ? ".jsonl" : ".json"}),
          lines, name, PER_FILE, file, r, stats);
    } else if (tool == "qwen-code") {
      qwen_session(home / ".qwen/projects/-home-dev/chats" / cat({name, ".jsonl"}), name, PER_FILE,
                   r, stats);
    } else if (tool == "kimi") {
      kimi_wire(home / ".kimi/sessions/5d41402a" / cat({"s", name}) / "wire.jsonl", PER_FILE, r,
                stats);
    } else if (tool == "kimi-code") {
      kimi_code_wire(home / ".kimi-code/sessions/wd_p_0123456789ab" / cat({"session_", name}) /
                         "agents/main/wire.jsonl",
                     PER_FILE, r, stats);
    } else {
      // An unknown tool adds nothing to stats.bytes, so without this the loop would not end; the
      // caller gets zero counts.
      break;
    }
  }
  return stats;
}

}  // namespace abacor::bench
