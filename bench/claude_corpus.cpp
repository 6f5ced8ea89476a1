/*
 * Generates deterministic Claude Code session logs as JSON lines and counts, while writing, what a
 * correct reader must find in them. Control runs from the cached tree through the tree writer to
 * one Writer per session file, which repeats whole turns until its byte budget is met. The counts
 * travel back up as CorpusStats and are saved beside the tree, so later calls with the same
 * arguments skip generation. Repeated, replayed and truncated lines are mixed in but add no calls
 * or tokens, so a reader matches the totals only if it removes duplicates.
 */
#include "claude_corpus.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace abacor::bench {

namespace fs = std::filesystem;

// A new counter has to be added here, in manifest_text and in the reading side of
// cached_claude_tree; otherwise tree totals or reloaded ones lose it.
CorpusStats& CorpusStats::operator+=(const CorpusStats& o) {
  files += o.files;
  bytes += o.bytes;
  lines += o.lines;
  usage_lines += o.usage_lines;
  usage_bytes += o.usage_bytes;
  calls += o.calls;
  input_tokens += o.input_tokens;
  output_tokens += o.output_tokens;
  return *this;
}

namespace {

// The lengths of these tables are repeated as literals in the pick() calls (30, 16, 12 and 6), so
// adding or removing an entry means changing those calls too.
const char* const ENGLISH[] = {
    "the", "cache", "login", "page", "should", "return", "value", "when", "user", "session", "token",
    "refresh", "handler", "request", "response", "error", "retry", "config", "build", "test", "fix",
    "update", "component", "state", "render", "query", "database", "index", "migration", "check"};
const char* const CHINESE[] = {
    "登录页面", "缓存", "一直显示旧的数据", "帮我看看", "这个函数", "需要重构", "测试没有通过", "请检查",
    "配置文件", "数据库迁移", "性能问题", "内存占用", "用户会话", "错误处理", "接口返回", "已经修复"};
// The entries hold quotes, backslashes, a tab, an escape character and multi-byte text, so they go
// through every kind of output escape() has except \r and \n. One contains the quoted word usage,
// which puts that word on tool result lines that have no usage object.
const char* const CODE[] = {
    "const cache = new Map<string, Entry>();",
    "if (!session) { return redirect(\"/login\"); }",
    "for (const [key, value] of Object.entries(config)) {",
    "  throw new Error(`unexpected state: ${state}`);",
    "export async function refreshToken(user: User): Promise<Token> {",
    "// 清空缓存，避免登出后仍显示旧数据",
    "\tresult = await db.query('SELECT * FROM users WHERE id = ?', [id]);",
    "def parse_usage(entry):  # 读取 \"usage\" 字段",
    "    return {\"input\": n, \"path\": \"C:\\\\Users\\\\dev\\\\app\"}",
    "}",
    "\x1b[32m✓\x1b[0m login.test.ts (12 tests) 431ms",
    "npm WARN deprecated inflight@1.0.6: This module is not supported",
};
const char* const TOOLS[] = {"Read", "Bash", "Grep", "Edit", "Glob", "Write"};

// Owns the open FILE, so an instance must not be copied. The file is complete only after the
// destructor has closed it and flushed the buffer.
class Writer {
 public:
  Writer(const fs::path& file, std::uint64_t seed) : rng_(seed) {
    fs::create_directories(file.parent_path());
    // Binary mode keeps each newline a single byte, which the byte count in emit() relies on.
    out_ = std::fopen(file.string().c_str(), "wb");
    if (!out_) throw std::runtime_error("cannot write " + file.string());
    session_ = uuid();
    cwd_ = "/home/dev/" + std::string(ENGLISH[pick(30)]) + "-app";
    stats_.files = 1;
  }
  ~Writer() {
    if (out_) std::fclose(out_);
  }

  // Stops only between turns, so the file ends up somewhat larger than asked. A budget of 0 leaves
  // an empty file that still counts as one.
  CorpusStats run(std::uint64_t bytes) {
    while (stats_.bytes < bytes) turn();
    return stats_;
  }

 private:
  struct Reply {
    std::vector<std::string> lines;
  };

  // n must not be 0, since the remainder would be undefined; turn() checks recent_ for that
  // reason. between() includes both ends and needs lo <= hi.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + pick(hi - lo + 1); }
  // The engine's sequence is fixed by the standard but this distribution's is not, so the same
  // seed can give another tree with another standard library.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::string id(const char* prefix, int n) {
    static const char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s = prefix;
    for (int i = 0; i < n; ++i) s += ALNUM[pick(62)];
    return s;
  }
  // The literal 4 is the version digit, and 0x8000 | pick(0x4000) keeps the fourth group within
  // 8000 to bfff, the variant bits of a random UUID.
  std::string uuid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(rng_()),
                  static_cast<unsigned>(pick(0x10000)), static_cast<unsigned>(pick(0x1000)),
                  static_cast<unsigned>(0x8000 | pick(0x4000)),
                  static_cast<unsigned long long>(rng_() & 0xffffffffffffULL));
    return buf;
  }
  // Moves the session clock on by 0.2 to 9 seconds per call, starting from zero in each file. With
  // now_ms_ at 90061007, s is 90061 and the result is 2025-07-02T01:01:01.007Z. The day wraps
  // after 28, so it stays valid for the month.
  std::string timestamp() {
    now_ms_ += between(200, 9000);
    const std::uint64_t s = now_ms_ / 1000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-07-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                  static_cast<unsigned long long>(1 + s / 86400 % 28),
                  static_cast<unsigned long long>(s / 3600 % 24),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60),
                  static_cast<unsigned long long>(now_ms_ % 1000));
    return buf;
  }

  // The size is in UTF-8 bytes and is a minimum: pieces are appended whole, so the text can run
  // slightly past it without splitting a character.
  std::string prose(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) {
      if (chance(0.5)) {
        s += CHINESE[pick(16)];
        s += chance(0.2) ? "。" : "，";
      } else {
        s += ENGLISH[pick(30)];
        s += chance(0.1) ? ".\n" : " ";
      }
    }
    return s;
  }
  std::string code(std::size_t bytes) {
    std::string s;
    int line = static_cast<int>(between(1, 400));
    while (s.size() < bytes) {
      s += std::to_string(line++) + "\t" + CODE[pick(12)] + "\n";
    }
    return s;
  }

  // Appends `s` as a JSON string, including the surrounding quotes.
  static void escape(std::string& out, const std::string& s) {
    out += '"';
    // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and be escaped as control characters.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  // The first half of `s`, cut at a character boundary.
  static std::string half(const std::string& s) {
    // Continuation bytes have the form 10xxxxxx, so the cut moves back to a lead byte. Three
    // Chinese characters take 9 bytes: the cut starts at 4, moves to 3 and keeps one whole
    // character.
    std::size_t cut = s.size() / 2;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
  }
  static std::string quoted(const std::string& s) {
    std::string out;
    escape(out, s);
    return out;
  }

  // Returns an object that is still open; the caller adds its fields and the closing brace.
  // parent_ must still hold the previous line's uuid here, so callers update it only after
  // building their line. It is empty, giving null, until the first prompt is written.
  std::string head(bool sidechain) {
    return "{\"parentUuid\":" + (parent_.empty() ? std::string("null") : quoted(parent_)) +
           ",\"isSidechain\":" + (sidechain ? "true" : "false") +
           ",\"userType\":\"external\",\"cwd\":" + quoted(cwd_) + ",\"sessionId\":" + quoted(session_) +
           ",\"version\":\"1.0.51\",\"gitBranch\":\"main\"";
  }

  // `usage` marks lines with a readable usage object, repeats included. The added 1 is the
  // newline, which keeps stats_.bytes equal to the file size.
  void emit(const std::string& line, bool usage) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    stats_.bytes += line.size() + 1;
    stats_.lines += 1;
    if (usage) {
      stats_.usage_lines += 1;
      stats_.usage_bytes += line.size() + 1;
    }
  }

  void user_prompt() {
    const std::string u = uuid();
    emit(head(false) + ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" +
             quoted(prose(between(40, 600))) + "},\"uuid\":\"" + u + "\",\"timestamp\":\"" + timestamp() +
             "\"}",
         false);
    parent_ = u;
  }

  void tool_result(const std::string& tool_id) {
    // Mostly a few KB, sometimes tens of KB: file reads and command output.
    const std::size_t size = chance(0.08) ? between(15000, 50000) : between(1000, 5000);
    const std::string body = chance(0.7) ? code(size) : prose(size);
    const std::string u = uuid();
    std::string line = head(false) +
                       ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" +
                       tool_id + "\",\"type\":\"tool_result\",\"content\":" + quoted(body) +
                       "}]},\"uuid\":\"" + u + "\",\"timestamp\":\"" + timestamp() + "\"";
    // The halving is done on the raw text before quoting, so no escape sequence can be cut in two
    // and the line stays valid JSON.
    if (chance(0.5)) {
      line += ",\"toolUseResult\":{\"stdout\":" + quoted(half(body)) +
              ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
    }
    emit(line + "}", false);
    parent_ = u;
  }

  // One API response over 1-4 lines; returns whether it ended in a tool call.
  bool assistant_reply(bool tool_call) {
    const std::string msg = id("msg_01", 22);
    const std::string req = id("req_011C", 20);
    // Input and cache figures are the same on each line of the response. The cache figures are
    // written to the log but not totalled in CorpusStats.
    const std::int64_t input = static_cast<std::int64_t>(between(3, 30));
    const std::int64_t created = chance(0.3) ? static_cast<std::int64_t>(between(200, 8000)) : 0;
    const std::int64_t read = static_cast<std::int64_t>(between(5000, 90000));
    const std::int64_t output = static_cast<std::int64_t>(between(20, 1500));
    std::vector<std::string> blocks;
    if (chance(0.5)) {
      blocks.push_back("{\"type\":\"thinking\",\"thinking\":" + quoted(prose(between(200, 3500))) +
                       ",\"signature\":\"" + id("Eq", 120) + "\"}");
    }
    // A reply without a tool call always gets a text block and one with a call gets a tool_use
    // block, so `blocks` is never empty and reply.lines.back() below is valid.
    if (!tool_call || chance(0.6)) {
      blocks.push_back("{\"type\":\"text\",\"text\":" + quoted(prose(between(80, 3000))) + "}");
    }
    std::string tool_id;
    if (tool_call) {
      const int calls = chance(0.2) ? 2 : 1;
      for (int i = 0; i < calls; ++i) {
        tool_id = id("toolu_01", 22);
        blocks.push_back("{\"type\":\"tool_use\",\"id\":\"" + tool_id + "\",\"name\":\"" + TOOLS[pick(6)] +
                         "\",\"input\":{\"file_path\":" + quoted(cwd_ + "/src/login.ts") +
                         ",\"command\":" + quoted(std::string(CODE[pick(12)])) + "}}");
      }
    }
    while (blocks.size() > 4) blocks.erase(blocks.begin());
    Reply reply;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const bool last = i + 1 == blocks.size();
      // Only the last line carries the full output count. With three blocks and an output of 900
      // the lines might say 1, 2 and 900; the call counts as 900, not as the sum 903.
      const std::int64_t out = last ? output : static_cast<std::int64_t>(between(1, 2));
      const std::string u = uuid();
      const std::string stop = last ? (tool_call ? "\"tool_use\"" : "\"end_turn\"") : "null";
      std::string line = head(false) + ",\"message\":{\"id\":\"" + msg +
                         "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-20250514\","
                         "\"content\":[" + blocks[i] + "],\"stop_reason\":" + stop +
                         ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":" + std::to_string(input) +
                         ",\"cache_creation_input_tokens\":" + std::to_string(created) +
                         ",\"cache_read_input_tokens\":" + std::to_string(read) +
                         ",\"output_tokens\":" + std::to_string(out) +
                         ",\"service_tier\":\"standard\"}},\"requestId\":\"" + req +
                         "\",\"type\":\"assistant\",\"uuid\":\"" + u + "\",\"timestamp\":\"" + timestamp() + "\"}";
      emit(line, true);
      reply.lines.push_back(line);
      parent_ = u;
    }
    // Counted once per response, whatever its number of lines. The copies made below and in turn()
    // go through emit() alone, so they raise the line and byte counts but not these.
    stats_.calls += 1;
    stats_.input_tokens += static_cast<std::uint64_t>(input);
    stats_.output_tokens += static_cast<std::uint64_t>(output);

    if (chance(0.03)) {
      // A sub-agent's transcript replays the response under another request id.
      std::string replay = reply.lines.back();
      // 19 is the length of the text replaced. The first match is the real field, as head() puts
      // it ahead of the content and quotes inside the content are escaped. The message id stays
      // the same, so the replay can be recognised only by that, not by its request id.
      replay.replace(replay.find("\"isSidechain\":false"), 19, "\"isSidechain\":true");
      const auto r = replay.find(req);
      replay.replace(r, req.size(), id("req_011C", 20));
      emit(replay, true);
    }
    // Passed as a non-usage line because half an object lacks its closing brace and cannot be
    // parsed.
    if (chance(0.002)) {
      // A line cut short by an interrupted write (at a character boundary:
      // bytes that are not UTF-8 would fail the whole file).
      emit(half(reply.lines.back()), false);
    }
    // The reply is moved away here, so its lines must not be used after this point. The window of
    // 8 bounds memory in large sessions.
    recent_.push_back(std::move(reply));
    if (recent_.size() > 8) recent_.pop_front();
    if (tool_call) tool_result(tool_id);
    return tool_call;
  }

  void turn() {
    if (chance(0.02)) {
      emit("{\"type\":\"summary\",\"summary\":" + quoted(prose(60)) + ",\"leafUuid\":\"" + uuid() + "\"}",
           false);
    }
    // The copies keep their ids and timestamps and leave parent_ alone, so the next prompt still
    // follows the last new line.
    if (chance(0.01) && !recent_.empty()) {
      // A resumed session copies earlier lines into the log again.
      for (const std::string& line : recent_[pick(recent_.size())].lines) emit(line, true);
    }
    user_prompt();
    const int steps = static_cast<int>(between(1, 6));
    // Every step but the last ends in a tool call and its result; with 3 steps the arguments are
    // true, true, false, so a turn closes with end_turn.
    for (int i = 0; i < steps; ++i) assistant_reply(i + 1 < steps);
  }

  std::mt19937_64 rng_;
  std::FILE* out_ = nullptr;
  std::string session_, cwd_, parent_;
  std::uint64_t now_ms_ = 0;
  std::deque<Reply> recent_;
  CorpusStats stats_;
};

}  // namespace

CorpusStats write_claude_session(const fs::path& file, std::uint64_t bytes, std::uint64_t seed) {
  Writer w(file, seed);
  return w.run(bytes);
}

CorpusStats write_claude_tree(const fs::path& root, std::uint64_t total_bytes, std::uint64_t seed,
                              std::uint64_t small_max) {
  std::mt19937_64 rng(seed);
  CorpusStats stats;
  // A few large sessions (about a third of the bytes), the rest small ones.
  std::uint64_t large_left = total_bytes / 3;
  int n = 0;
  while (stats.bytes < total_bytes) {
    const int project = static_cast<int>(rng() % 12);
    std::uint64_t size;
    if (large_left > 0) {
      // For a total of 200,000,000 the large share is 66,666,666. If the first draw is 50,000,000,
      // a second large file takes the remaining 16,666,666 and small files follow.
      size = std::min<std::uint64_t>(large_left, 40'000'000 + rng() % 80'000'000);
      large_left -= std::min(large_left, size);
    } else {
      // With small_max at 1,500,000 sizes run from 50,000 to 1,499,999. A small_max of 50,000 or
      // less gives exactly 50,000, avoiding a remainder by zero and an unsigned wrap.
      size = 50'000 + rng() % (small_max > 50'000 ? small_max - 50'000 : 1);
    }
    // Limits the last file to what is left. The loop condition keeps the difference above zero, so
    // it cannot wrap and each file gets at least one turn.
    size = std::min<std::uint64_t>(size, total_bytes - stats.bytes + 1);
    char name[96];
    // n runs across all projects, so no two sessions share a name even within one project.
    std::snprintf(name, sizeof name, "-home-dev-project-%02d/session-%05d.jsonl", project, n++);
    stats += write_claude_session(root / name, size, rng());
  }
  return stats;
}

namespace {

// The three arguments that identify the tree come first, then the counters in the order
// cached_claude_tree reads them. Eleven numbers of up to 20 digits with separators need 232 bytes,
// which fits the buffer.
std::string manifest_text(const CorpusStats& s, std::uint64_t size, std::uint64_t seed, std::uint64_t small_max) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(small_max),
                static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.lines), static_cast<unsigned long long>(s.usage_lines),
                static_cast<unsigned long long>(s.usage_bytes), static_cast<unsigned long long>(s.calls),
                static_cast<unsigned long long>(s.input_tokens),
                static_cast<unsigned long long>(s.output_tokens));
  return buf;
}

}  // namespace

// The manifest lies beside `projects`, so readers of the logs do not meet it. Its key is only
// size, seed and small_max: after changing the generator, delete corpus.txt to get a new tree.
CorpusStats cached_claude_tree(const fs::path& projects, std::uint64_t size, std::uint64_t seed,
                               std::uint64_t small_max) {
  const fs::path root = projects.parent_path();
  const fs::path manifest = root / "corpus.txt";
  {
    std::ifstream in(manifest);
    unsigned long long v[11];
    // The key is compared only once all eleven numbers were read, so a missing or short manifest
    // leads to generation.
    if (in >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7] >> v[8] >> v[9] >> v[10] &&
        v[0] == size && v[1] == seed && v[2] == small_max) {
      return CorpusStats{v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
    }
  }
  std::printf("generating %.0f MB of Claude Code logs under %s ...\n", static_cast<double>(size) / 1e6,
              root.c_str());
  // Files left from another size or seed would be read by the benchmarks but be absent from the
  // counts.
  fs::remove_all(projects);
  const CorpusStats stats = write_claude_tree(projects, size, seed, small_max);
  // Comes after the tree because the counts do; if a session cannot be opened, the exception
  // leaves before this line.
  std::ofstream(manifest) << manifest_text(stats, size, seed, small_max);
  return stats;
}

void warm_tree(const std::filesystem::path& dir) {
  static char buf[1 << 20];
  const auto warm = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The last, partial read fails but still has a gcount above 0; the read after it gets nothing
    // and ends the loop. A file of 2.5 MiB takes two full reads, one partial and one empty.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    }
  };
  if (std::filesystem::is_regular_file(dir)) return warm(dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) warm(e.path());
  }
}

// `out` must lie outside `projects`, or it would be counted and copied as a log itself.
std::filesystem::path concatenated_tree(const std::filesystem::path& projects, const std::filesystem::path& out) {
  std::vector<std::filesystem::path> logs;
  std::uintmax_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(projects)) {
    if (!e.is_regular_file()) continue;
    logs.push_back(e.path());
    total += e.file_size();
  }
  std::error_code ec;
  // For a missing file this overload returns the largest uintmax_t instead of throwing, which
  // cannot match the total. An existing file is reused on equal size alone, without comparing
  // contents.
  if (std::filesystem::file_size(out, ec) == total) return out;
  // Directory iteration has no specified order; sorting makes the joined file the same on each
  // run.
  std::sort(logs.begin(), logs.end());
  std::ofstream dst(out, std::ios::binary | std::ios::trunc);
  // Each log ends in a newline, so lines of neighbouring files do not merge. Logs must not be
  // empty: inserting an empty buffer sets failbit on dst, and later writes would do nothing.
  for (const std::filesystem::path& log : logs) dst << std::ifstream(log, std::ios::binary).rdbuf();
  return out;
}


}  // namespace abacor::bench
