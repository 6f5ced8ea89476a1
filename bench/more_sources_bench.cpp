// The catch-up import of a home holding one tool's logs, per tool beside
// Claude Code: Codex rollout logs, the Claude-shaped logs of iFlow,
// CodeBuddy and Qoder, and an OpenCode database. Each home is generated
// (about SIZE_MB of the tool's files, shaped like real ones: most bytes in
// lines or rows without usage) and imported into a fresh store by
// run_catch_up, as `abacor import` does; MB/s and calls per second, median
// of 3 runs. The counts imported are checked against the generator's.
//
//   bench_more_sources [SIZE_MB]

#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "abacor/agent/catch_up.h"
#include "abacor/store/connection.h"
#include "abacor/store/schema.h"
#include "claude_corpus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each tool in main starts a new generator from this seed, so a tool's corpus does not depend on
// which tools were written before it.
constexpr std::uint64_t SEED = 20261201;
// Keep this odd: main sorts the times and takes index RUNS / 2, which for 3 runs is index 1, the
// middle one.
constexpr int RUNS = 3;
// Tested before each call is written, so a log file passes this size by at most the lines of its
// last call. The OpenCode generator writes one database and does not use it.
constexpr std::uint64_t FILE_BYTES = 4'000'000;

// What a generator reports back. The calls must equal the events imported, or main fails the run;
// the bytes only tell the generator when to stop, since main measures throughput from the sizes on
// disk.
struct Written {
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;
};

// Filler text of about `n` bytes as tools quote code and command output.
std::string filler(std::mt19937_64& rng, std::size_t n) {
  // The words go into JSON string literals without further escaping, so each must already be valid
  // there: the newline entry is a backslash and an n, and the quoted x carries its own
  // backslashes. A bare quote would end the string early.
  static const char* const WORDS[] = {"const",  "return", "function", "错误", "修复", "\\n",   "if", "else",
                                      "import", "from",   "await",    "测试", "{}",   "\\\"x\\\"", "=>", "null"};
  std::string out;
  // Whole words are appended, so a UTF-8 character is never cut. The longest word with its space
  // is 9 bytes, so the result ends at most 8 bytes over n.
  while (out.size() < n) {
    out += WORDS[rng() % std::size(WORDS)];
    out += ' ';
  }
  return out;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// A log being written, with its size so far.
struct LogFile {
  explicit LogFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps a newline at one byte, which the count in put relies on.
    out.open(path, std::ios::binary);
  }
  void put(const std::string& line) {
    out << line << '\n';
    bytes += line.size() + 1;
  }
  std::ofstream out;
  std::uint64_t bytes = 0;
};

// Rollout logs: session_meta with a long system prompt, then per call a
// user message, reasoning, tool calls with output, a turn_context and the
// token_count (plus a repeated emission now and then).
Written write_codex(const fs::path& home, std::uint64_t total, std::mt19937_64& rng) {
  Written w;
  // The byte total grows only when a file is finished, so the inner loop adds the current file's
  // size to it when testing the limit.
  for (int f = 0; w.bytes < total; ++f) {
    char day[8];
    // Days run from 01 to 28 and then wrap: file 28 lands in 01 again, beside file 0, and the
    // number in its name keeps the two apart.
    std::snprintf(day, sizeof day, "%02d", f % 28 + 1);
    const fs::path path =
        home / ".codex" / "sessions" / "2026" / "12" / day / ("rollout-2026-12-01T10-00-00-" + num(f) + ".jsonl");
    LogFile log(path);
    // A reference, so the loop condition below sees each line as soon as put has counted it.
    std::uint64_t& bytes = log.bytes;
    const auto put = [&](const std::string& line) { log.put(line); };
    put(R"({"timestamp":"2026-12-01T10:00:00.000Z","type":"session_meta","payload":{"id":"s-)" + num(f) +
        R"(","cwd":"/home/dev/app","originator":"codex_cli_rs","cli_version":"0.130.0","base_instructions":{"text":")" +
        filler(rng, 22000) + "\"}}}");
    // Running totals of one session; they start at zero again with every file.
    std::uint64_t in = 0, cached = 0, outp = 0;
    // The session_meta line alone is over 22,000 bytes. If less than that is left of the total,
    // the last file holds no call at all.
    for (int call = 0; bytes < FILE_BYTES && w.bytes + bytes < total; ++call) {
      put(R"({"timestamp":"2026-12-01T10:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
          filler(rng, 300 + rng() % 2000) + "\"}]}}");
      put(R"({"timestamp":"2026-12-01T10:00:01.100Z","type":"turn_context","payload":{"cwd":"/home/dev/app","model":"gpt-5.2-codex","effort":"medium"}})");
      put(R"({"timestamp":"2026-12-01T10:00:02.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":")" +
          filler(rng, 2000 + rng() % 20000) + "\"}}");
      // Cached tokens are part of the input, not an addition to it: an input of 8000 has 6000
      // cached, and with 500 output tokens the total is 8500.
      const std::uint64_t li = 5000 + rng() % 20000, lc = li * 3 / 4, lo = 50 + rng() % 2000;
      in += li;
      cached += lc;
      outp += lo;
      const std::string usage = R"({"input_tokens":)" + num(li) + R"(,"cached_input_tokens":)" + num(lc) +
                                R"(,"output_tokens":)" + num(lo) + R"(,"reasoning_output_tokens":0,"total_tokens":)" +
                                num(li + lo) + "}";
      // Cumulative figures beside the per-call ones: after calls with 8000 and 6000 input tokens
      // this says 14000, while last_token_usage says 6000.
      const std::string total_usage = R"({"input_tokens":)" + num(in) + R"(,"cached_input_tokens":)" + num(cached) +
                                      R"(,"output_tokens":)" + num(outp) + R"(,"reasoning_output_tokens":0,"total_tokens":)" +
                                      num(in + outp) + "}";
      const std::string tc = R"({"timestamp":"2026-12-01T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
                             total_usage + R"(,"last_token_usage":)" + usage + R"(,"model_context_window":272000},"rate_limits":null}})";
      put(tc);
      // Calls 0, 5, 10 and so on emit the identical line twice but are counted once, so an import
      // that took the repeat for a new call would fail the check in main.
      if (call % 5 == 0) put(tc);
      ++w.calls;
    }
    w.bytes += bytes;
  }
  return w;
}

// Claude-shaped logs: user prompts and tool results, assistant lines of one
// response repeated as it grows (iFlow, Qoder) or split into message and
// function_call lines (CodeBuddy).
Written write_shaped(const fs::path& projects, const std::string& tool, std::uint64_t total, std::mt19937_64& rng) {
  Written w;
  for (int f = 0; w.bytes < total; ++f) {
    // Sessions are spread over 12 project folders: sessions 0 and 12 share p0 under different file
    // names.
    const fs::path path = projects / ("-home-dev-p" + num(f % 12)) / ("session-" + num(f) + ".jsonl");
    LogFile log(path);
    std::uint64_t& bytes = log.bytes;
    const auto put = [&](const std::string& line) { log.put(line); };
    for (int call = 0; bytes < FILE_BYTES && w.bytes + bytes < total; ++call) {
      // File and call number together, such as 3-17, keep message ids distinct across all the
      // files of a tool.
      const std::string id = num(f) + "-" + num(call);
      put(R"({"type":"user","sessionId":"s)" + num(f) + R"(","timestamp":"2026-12-05T02:00:00.000Z","message":{"role":"user","content":[{"type":"tool_result","content":")" +
          filler(rng, 2000 + rng() % 30000) + "\"}]}}");
      const std::uint64_t in = 2000 + rng() % 9000, o = 20 + rng() % 900, cr = in / 2;
      if (tool == "codebuddy") {
        // Both lines carry the same messageId and the same usage, so they must be imported as one
        // call; only the line id differs, by its kind.
        for (const char* kind : {"message", "function_call"}) {
          put(R"({"id":"l)" + id + kind + R"(","type":")" + kind + R"(","role":"assistant","sessionId":"s)" + num(f) +
              R"(","timestamp":1796450405000,"usage":{"input_tokens":)" + num(in) + R"(,"output_tokens":)" + num(o) +
              R"(,"cache_read_input_tokens":)" + num(cr) + R"(},"providerData":{"model":"glm-5.1","messageId":"m)" + id +
              R"(","usage":{"inputTokens":)" + num(in) + R"(,"outputTokens":)" + num(o) + R"(}},"content":[{"type":"output_text","text":")" +
              filler(rng, 200 + rng() % 800) + "\"}]}");
        }
      } else {
        // The same message and request id appear twice, first with 1 output token and then with
        // the final count, which is at least 20. The type is spelled out because the list needs
        // elements of one type.
        for (std::uint64_t out_tokens : {std::uint64_t{1}, o}) {
          put(R"({"type":"assistant","sessionId":"s)" + num(f) + R"(","timestamp":"2026-12-05T02:00:03.000Z","requestId":"r)" + id +
              R"(","message":{"id":"m)" + id + R"(","model":"glm-4.7","role":"assistant","usage":{"input_tokens":)" + num(in) +
              R"(,"output_tokens":)" + num(out_tokens) + R"(,"cache_read_input_tokens":)" + num(tool == "qoder" ? cr : 0) +
              R"(},"content":[{"type":"text","text":")" + filler(rng, 200 + rng() % 800) + "\"}]}}");
        }
      }
      // One call, although two assistant lines were written for it.
      ++w.calls;
    }
    w.bytes += bytes;
  }
  return w;
}

// An OpenCode database: per call a user message, an assistant message and
// a few parts holding the text and tool output (the bulk of the bytes).
Written write_opencode(const fs::path& home, std::uint64_t total, std::mt19937_64& rng) {
  const fs::path path = home / ".local" / "share" / "opencode" / "opencode.db";
  fs::create_directories(path.parent_path());
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // SQLite cannot switch to WAL inside a transaction, so this runs before the one below. The
  // tables must also exist before the inserts are prepared.
  db.exec("PRAGMA journal_mode=WAL;"
          "CREATE TABLE session (id text PRIMARY KEY, directory text NOT NULL, time_created integer, time_updated integer);"
          "CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL, "
          "time_updated integer NOT NULL, data text NOT NULL);"
          "CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL, "
          "time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);"
          "INSERT INTO session VALUES ('ses', '/home/dev/web', 0, 0);");
  SQLite::Statement msg(db, "INSERT INTO message VALUES (?, 'ses', ?, ?, ?)");
  SQLite::Statement part(db, "INSERT INTO part VALUES (?, ?, 'ses', ?, ?, ?)");
  Written w;
  // One transaction for all rows; without it every insert would be a commit of its own.
  SQLite::Transaction tx(db);
  for (std::uint64_t i = 0; w.bytes < total; ++i) {
    // Calls are one second apart, and each completes 900 ms after its start, before the next
    // begins.
    const std::int64_t t = 1796400000000 + static_cast<std::int64_t>(i) * 1000;
    const std::string user = R"({"role":"user","time":{"created":)" + num(t) + "}}";
    const std::string data = R"({"role":"assistant","time":{"created":)" + num(t) + R"(,"completed":)" + num(t + 900) +
                             R"(},"modelID":"claude-sonnet-4-5","providerID":"anthropic","cost":0.01,"tokens":{"input":)" +
                             num(100 + rng() % 3000) + R"(,"output":)" + num(20 + rng() % 800) +
                             R"(,"reasoning":0,"cache":{"read":)" + num(rng() % 40000) + R"(,"write":)" + num(rng() % 3000) + "}}}";
    const std::string n = num(i);
    // The prefix keeps the primary keys apart: call 5 gives the messages u5 and a5.
    for (const auto& [prefix, text] : {std::pair{'u', user}, std::pair{'a', data}}) {
      msg.bind(1, std::string(1, prefix) + n);
      msg.bind(2, t);
      msg.bind(3, t);
      msg.bind(4, text);
      msg.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      msg.reset();
      w.bytes += text.size();
    }
    const std::string body = R"({"type":"tool","state":{"output":")" + filler(rng, 2000 + rng() % 20000) + "\"}}";
    part.bind(1, std::string(1, 'p') + n);
    // The part belongs to the assistant message of the same call.
    part.bind(2, std::string(1, 'a') + n);
    part.bind(3, t);
    part.bind(4, t);
    part.bind(5, body);
    part.exec();
    part.reset();
    w.bytes += body.size();
    ++w.calls;
  }
  tx.commit();
  // Moves the log's pages into the database file and empties the log, so tree_bytes does not count
  // the same rows twice. It has to follow the commit.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return w;
}

// Sizes as stored, which for the database include its indexes and page overhead, unlike the
// generator's own count.
std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::uint64_t total = size_mb * 1'000'000;
  // The process id gives each run its own folder, so the OpenCode generator does not meet tables
  // that already exist.
  const fs::path root = fs::temp_directory_path() / ("abacor-bench-more-sources-" + std::to_string(::getpid()));
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "CONTINUE_GLOBAL_DIR", "CODEX_HOME", "IFLOW_HOME",
                           "CODEBUDDY_HOME", "OPENCODE_DATA_DIR", "XDG_DATA_HOME"}) {
    // Values inherited from the shell must not steer the import, which runs in this process; HOME
    // is set for each tool below.
    unsetenv(name);
  }
  struct Tool {
    const char* name;
    std::function<Written(const fs::path&, std::mt19937_64&)> write;
  };
  const std::vector<Tool> tools = {
      {"claude",
       [&](const fs::path& home, std::mt19937_64&) {
         // This generator takes the seed itself and leaves the one passed in unused.
         const auto c = abacor::bench::write_claude_tree(home / ".claude" / "projects", total, SEED);
         return Written{c.bytes, c.calls};
       }},
      {"codex", [&](const fs::path& home, std::mt19937_64& rng) { return write_codex(home, total, rng); }},
      {"iflow", [&](const fs::path& home, std::mt19937_64& rng) { return write_shaped(home / ".iflow" / "projects", "iflow", total, rng); }},
      {"codebuddy",
       [&](const fs::path& home, std::mt19937_64& rng) { return write_shaped(home / ".codebuddy" / "projects", "codebuddy", total, rng); }},
      {"qoder", [&](const fs::path& home, std::mt19937_64& rng) { return write_shaped(home / ".qoder" / "projects", "qoder", total, rng); }},
      {"opencode", [&](const fs::path& home, std::mt19937_64& rng) { return write_opencode(home, total, rng); }},
  };
  int status = 0;
  for (const Tool& tool : tools) {
    const fs::path home = root / tool.name / "home";
    std::mt19937_64 rng(SEED);
    // Written once and imported RUNS times; the new data folder in each run makes every import a
    // first one.
    const Written w = tool.write(home, rng);
    const std::uint64_t bytes = tree_bytes(home);
    setenv("HOME", home.c_str(), 1);
    std::vector<double> seconds;
    std::int64_t events = 0;
    for (int run = 0; run < RUNS; ++run) {
      const fs::path data = root / tool.name / ("data-" + std::to_string(run));
      setenv("ABACOR_DATA_DIR", data.c_str(), 1);
      abacor::init_db();
      // Created before the clock starts and destroyed at the end of each run, before the data
      // folder changes.
      abacor::StoreKeeper keeper;
      const auto start = Clock::now();
      // Overwritten by each run, so the check below looks at the last run's count.
      events = abacor::agent::run_catch_up().events_imported;
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const double s = seconds[RUNS / 2];
    std::printf("%-10s %7.1f MB on disk  %8lld calls  %6.2f s  %7.1f MB/s  %9.0f calls/s\n", tool.name,
                static_cast<double>(bytes) / 1e6, static_cast<long long>(events), s,
                static_cast<double>(bytes) / 1e6 / s, static_cast<double>(events) / s);
    if (events != static_cast<std::int64_t>(w.calls)) {
      std::printf("  %s: %lld events imported, %llu calls written\n", tool.name, static_cast<long long>(events),
                  static_cast<unsigned long long>(w.calls));
      // A mismatch does not stop the remaining tools; it only makes the exit code 1.
      status = 1;
    }
  }
  fs::remove_all(root);
  return status;
}
