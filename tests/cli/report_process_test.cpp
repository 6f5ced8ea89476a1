// `abacor report`, `export`, `--version` and the exit codes, run as the real
// binary on a store of known events: every report's figures equal what the
// API answers for the same period and filters, the tables match their golden
// files, bad arguments exit 2 and a failure exits 1 with its reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "abacor/cli/report_table.h"
#include "abacor/util/json.h"
#include "abacor/util/numbers.h"
#include "cli/cli_fixture.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home folder and terminal settings. The child processes started by
// run_abacor see these variables, so neither the developer's locale nor the terminal's width can
// change the output.
class ReportProcess : public ::testing::Test {
 protected:
  ReportProcess() {
    env_.set("HOME", (env_.dir() / "home").string());
    env_.set("NO_COLOR", "1");
    env_.set("COLUMNS", "120");
    // With the three locale variables unset and no --locale, the command writes Chinese; the
    // failure and import tests below look for that text.
    env_.set("LC_ALL", std::nullopt);
    env_.set("LC_MESSAGES", std::nullopt);
    env_.set("LANG", std::nullopt);
    fs::create_directories(env_.dir() / "home");
  }

  // The report's JSON; the command must succeed.
  Json report(std::vector<std::string> args) {
    // Callers pass the report kind first, then its options; "report" has to stand before them.
    // --no-import keeps the figures to the events the test stored itself.
    args.insert(args.begin(), "report");
    for (const char* a : {"--json", "--no-import"}) args.push_back(a);
    const ProcessResult r = run_abacor(args);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this method
    // returns Json. After a failure the caller goes on with a null Json.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto j = parse_json(r.out);
    EXPECT_TRUE(j) << r.out;
    return j.value_or(Json());
  }

  // Appends the fixture's period to a command's arguments. It works for the kinds handed to
  // report() as well as for full command lines that begin with "report" or "export".
  static std::vector<std::string> in_period(std::vector<std::string> args) {
    for (const char* a : {"--since", FIXTURE_SINCE, "--until", FIXTURE_UNTIL}) args.push_back(a);
    return args;
  }

  TempEnv env_;
};

// Query string for the API's period, both days in YYYY-MM-DD form; callers put the path and any
// other parameters before it.
std::string query(const std::string& since, const std::string& until) {
  return "since=" + since + "&until=" + until;
}

// The row's figures as /api/dashboard/summary gives them for its days.
void expect_summary_figures(TestServer& server, const Json& row, const std::string& since, const std::string& until) {
  const std::string path = "/api/dashboard/summary?" + query(since, until);
  const Json s = get_ok(server, path.c_str());
  EXPECT_EQ(row["cost_cny"], s["bill_cost_cny"]) << path;
  EXPECT_EQ(row["events"], s["total_events"]) << path;
  EXPECT_EQ(row["input_tokens"], s["total_input"]) << path;
  EXPECT_EQ(row["output_tokens"], s["total_output"]) << path;
  EXPECT_EQ(row["cache_read_tokens"], s["bill_cache_read_tokens"]) << path;
  EXPECT_EQ(row["cache_write_tokens"], s["bill_cache_write_tokens"]) << path;
}

// Checks each row against a separate API summary of just that row's days, then the totals against
// the whole period, so a call put in the wrong day, week or month shows up.
TEST_F(ReportProcess, TimeReportsEqualTheApiForEachRowsDays) {
  store_known_events();
  struct Case {
    const char* kind;
    std::vector<std::string> keys;
  };
  // The 17:30 UTC call of 2026-12-31 is 2027-01-01 at +08:00; weeks begin on Monday.
  const Case cases[] = {
      {"daily", {"2026-12-30", "2027-01-01", "2027-01-05", "2027-01-06"}},
      {"weekly", {"2026-12-28", "2027-01-04"}},
      {"monthly", {"2026-12", "2027-01"}},
  };
  std::map<std::string, Json> replies;
  for (const Case& c : cases) replies[c.kind] = report(in_period({c.kind}));
  TestServer server;
  for (const Case& c : cases) {
    const Json& j = replies[c.kind];
    std::vector<std::string> keys;
    for (const Json& row : j["rows"]) {
      keys.push_back(row["key"].get<std::string>());
      // YYYY-MM-DD dates sort as text in the order of their days, so max and min on the strings
      // cut a row's days to the period asked for.
      expect_summary_figures(server, row, std::max(row["since"].get<std::string>(), std::string(FIXTURE_SINCE)),
                             std::min(row["until"].get<std::string>(), std::string(FIXTURE_UNTIL)));
    }
    // Comparing the whole list fixes the order, oldest first, and that days without calls get no
    // row: daily goes from 2026-12-30 straight to 2027-01-01, which holds both the 17:30 UTC call
    // and the Cursor one.
    EXPECT_EQ(keys, c.keys) << c.kind;
    expect_summary_figures(server, j["totals"], FIXTURE_SINCE, FIXTURE_UNTIL);
    EXPECT_EQ(j["period"]["since"], FIXTURE_SINCE);
    EXPECT_EQ(j["time_zone"], "UTC+08:00");
    EXPECT_EQ(j["cost_basis"], "bill");
  }
}

// Runs the same events through every other grouping and compares rows by key, not by position,
// with the API's model list, tool list and summary.
TEST_F(ReportProcess, ModelToolAndSessionReportsEqualTheApi) {
  store_known_events();
  const Json models = report(in_period({"model"}));
  const Json tools = report(in_period({"tool"}));
  const Json registry_tools = report(in_period({"tool", "--registry"}));
  const Json sessions = report(in_period({"session"}));
  const Json claude_daily = report(in_period({"daily", "--source", "claude"}));
  const Json gpt_daily = report(in_period({"daily", "--model", "gpt-4o", "--breakdown"}));
  TestServer server;
  const std::string q = query(FIXTURE_SINCE, FIXTURE_UNTIL);

  const Json listed = get_ok(server, ("/api/models?limit=200&" + q).c_str());
  std::map<std::string, Json> by_model;
  for (const Json& m : listed["models"]) by_model[m["model"].get<std::string>()] = m;
  std::set<std::string> reported;
  for (const Json& row : models["rows"]) {
    const std::string key = row["key"].get<std::string>();
    reported.insert(key);
    if (key == "(none)") continue;  // the model list leaves out calls without a model
    // Stops here on an unknown model, since operator[] on the map would add a null entry and the
    // next checks would compare against that.
    ASSERT_TRUE(by_model.count(key)) << key;
    // The report gives model costs to two places, so the list's cost is rounded the same way
    // first; half to even takes 0.125 to 0.12, not 0.13.
    EXPECT_EQ(row["cost_cny"], round_half_even(by_model[key]["bill_cost_cny"].get<double>(), 2)) << key;
    EXPECT_EQ(row["events"], by_model[key]["total_events"]) << key;
  }
  // The loop looks only at rows that are there; this catches a model that is missing from the
  // report.
  EXPECT_EQ(reported, (std::set<std::string>{"claude-sonnet-4-6", "gpt-4o", "deepseek-chat", "(none)"}));

  const Json by_tool = get_ok(server, ("/api/dashboard/by-tool?" + q).c_str());
  std::map<std::string, Json> api_tools;
  for (const Json& t : by_tool["tools"]) api_tools[t["source"].get<std::string>()] = t;
  ASSERT_EQ(tools["rows"].size(), 4u);
  for (std::size_t i = 0; i < tools["rows"].size(); ++i) {
    const Json& row = tools["rows"][i];
    const Json& api = api_tools[row["key"].get<std::string>()];
    EXPECT_EQ(row["cost_cny"], api["bill_cost_cny"]) << row["key"];
    EXPECT_EQ(row["events"], api["total_events"]) << row["key"];
    EXPECT_EQ(row["input_tokens"], api["total_input"]) << row["key"];
    EXPECT_EQ(row["cache_read_tokens"], api["bill_cache_read_tokens"]) << row["key"];
    // Row i here may be another tool than row i of the bill report, as the two are priced
    // differently; hence the lookup by reg's own key, and against cost_cny instead of
    // bill_cost_cny.
    const Json& reg = registry_tools["rows"][i];
    EXPECT_EQ(reg["cost_cny"], api_tools[reg["key"].get<std::string>()]["cost_cny"]) << reg["key"];
  }
  EXPECT_EQ(registry_tools["cost_basis"], "registry");

  // One tool's or one model's calls alone: the same as its own row.
  EXPECT_EQ(claude_daily["totals"]["cost_cny"], api_tools["claude"]["bill_cost_cny"]);
  EXPECT_EQ(claude_daily["totals"]["events"], 2);
  EXPECT_EQ(gpt_daily["totals"]["cost_cny"], round_half_even(by_model["gpt-4o"]["bill_cost_cny"].get<double>(), 2));
  ASSERT_EQ(gpt_daily["rows"].size(), 1u);
  // --breakdown adds the models list to each row; with --model gpt-4o it can hold that one model
  // only.
  ASSERT_EQ(gpt_daily["rows"][0]["models"].size(), 1u);
  EXPECT_EQ(gpt_daily["rows"][0]["models"][0]["model"], "gpt-4o");

  // Session s-a holds both Claude Code calls of the period (s-old is outside it).
  std::map<std::string, Json> by_session;
  double total = 0.0;
  for (const Json& row : sessions["rows"]) {
    by_session[row["key"].get<std::string>()] = row;
    total += row["cost_cny"].get<double>();
  }
  // s-a, s-b, s-c and one more row for the manual call, which has no session but must still be
  // counted.
  EXPECT_EQ(by_session.size(), 4u);
  EXPECT_FALSE(by_session.count("s-old"));
  EXPECT_EQ(by_session["s-a"]["cost_cny"], api_tools["claude"]["bill_cost_cny"]);
  EXPECT_EQ(by_session["s-a"]["cache_write_tokens"], 40'000);
  // A session's since and until are the days of its first and last call in the store's zone: 17:30
  // UTC on 2026-12-31 is 01:30 on 2027-01-01 at +08:00.
  EXPECT_EQ(by_session["s-a"]["since"], "2026-12-30");
  EXPECT_EQ(by_session["s-a"]["until"], "2027-01-01");
  const Json summary = get_ok(server, ("/api/dashboard/summary?" + q).c_str());
  // Adding up the rows' costs may miss the API's figure by about a cent; the report's own totals,
  // checked next, must equal it exactly.
  EXPECT_NEAR(total, summary["bill_cost_cny"].get<double>(), 0.011);
  EXPECT_EQ(sessions["totals"]["cost_cny"], summary["bill_cost_cny"]);
}

std::string fixture_text(const std::string& name) {
  return read_file(fs::path(ABACOR_SOURCE_DIR) / "tests/fixtures/cli" / name);
}

// Compares the tables byte for byte with files under tests/fixtures/cli, so a change of wording,
// spacing or column choice needs new golden files. The period in January 2025 has no events and
// must still exit 0.
TEST_F(ReportProcess, TablesMatchTheirGoldenFiles) {
  store_known_events();
  struct Case {
    std::vector<std::string> args;
    const char* columns;
    const char* golden;
  };
  const Case cases[] = {
      {in_period({"report", "daily", "--breakdown", "--locale", "zh"}), "120", "report_daily_zh.txt"},
      // Too narrow for every column: the least needed go first.
      {in_period({"report", "tool", "--locale", "en"}), "60", "report_tool_en_narrow.txt"},
      {{"report", "monthly", "--since", "2025-01-01", "--until", "2025-01-31", "--locale", "en"}, "120",
       "report_empty_en.txt"},
  };
  for (const Case& c : cases) {
    // Replaces the constructor's width for this run; the child reads it when it starts, so it must
    // be set before run_abacor.
    env_.set("COLUMNS", c.columns);
    std::vector<std::string> args = c.args;
    args.push_back("--no-import");
    const ProcessResult r = run_abacor(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // ABACOR_WRITE_GOLDEN=1 writes the files afresh (read them before committing).
    if (std::getenv("ABACOR_WRITE_GOLDEN")) {
      // Written before the comparison below reads the file, so a run with the variable set
      // compares the output with itself and proves nothing about the table.
      write_file(fs::path(ABACOR_SOURCE_DIR) / "tests/fixtures/cli" / c.golden, r.out);
    }
    EXPECT_EQ(r.out, fixture_text(c.golden)) << c.golden;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.golden;
  }
  // CSV: the JSON keys, one line per row.
  const ProcessResult csv = run_abacor(in_period({"report", "monthly", "--csv", "--no-import"}));
  EXPECT_EQ(csv.exit_code, 0);
  std::istringstream lines(csv.out);
  std::string header, line;
  std::getline(lines, header);
  // getline takes off the line feed only; the carriage return left at the end shows that CSV lines
  // end in CRLF.
  EXPECT_EQ(header,
            "key,since,until,events,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens,cost_cny,cost_usd\r");
  int n = 0;
  while (std::getline(lines, line)) ++n;
  // One line each for 2026-12 and 2027-01: the CSV has no line for the totals.
  EXPECT_EQ(n, 2);
}

// Builds a report by hand, without store or process, and renders it twice with only the colour
// flag changed. The Chinese name makes sure that padding by display width is the same in both.
TEST(ReportTable, ColourOnlyPaintsTheSameText) {
  cli::Report report;
  report.options.kind = cli::ReportKind::model;
  report.time_zone = "UTC+08:00";
  // At 7 yuan to the dollar the 14.00 yuan below must appear as $2.00.
  report.usd_to_cny = 7.0;
  cli::ReportFigures f;
  f.tokens.events = 3;
  f.tokens.input_tokens = 1234567;
  f.cost_cny = 14.0;
  report.lines.push_back({"模型甲", "", "", f, {}});
  report.totals = f;
  const std::string plain = cli::report_table(report, {cli::Locale::zh, false, 0});
  std::string painted = cli::report_table(report, {cli::Locale::zh, true, 0});
  EXPECT_NE(painted.find("\x1b["), std::string::npos);
  // Cuts each colour sequence from its escape character through the closing 'm', then searches
  // again: for ESC[1m at 0 the 'm' is at 3, so 4 characters go. This relies on every sequence
  // ending in 'm'.
  for (std::size_t at; (at = painted.find("\x1b[")) != std::string::npos;) painted.erase(at, painted.find('m', at) - at + 1);
  EXPECT_EQ(painted, plain);
  EXPECT_NE(plain.find("1,234,567"), std::string::npos);
  EXPECT_NE(plain.find("¥14.00"), std::string::npos);
  EXPECT_NE(plain.find("$2.00"), std::string::npos);
}

// Widths are terminal columns, not bytes or characters: the two characters of 合计 take 4, while ¥
// takes 1 though it is two bytes in UTF-8. 费用(¥) is 4 + 3 = 7.
TEST(ReportTable, WideCharactersCountTwoColumns) {
  EXPECT_EQ(cli::display_width("abc"), 3u);
  EXPECT_EQ(cli::display_width("合计"), 4u);
  EXPECT_EQ(cli::display_width("¥1.00"), 5u);
  EXPECT_EQ(cli::display_width("费用(¥)"), 7u);
}

// Refused before anything is read or imported.
TEST_F(ReportProcess, BadArgumentsExitTwoAndHelpListsOptionsWithExamples) {
  // With a readable store in place, exit code 2 can come only from the arguments and not from a
  // lack of data.
  store_known_events();
  // Besides unknown words, the list holds a day that does not exist, a period that ends before it
  // begins, and options that are valid alone but not together, such as --json with --csv or
  // session with --registry.
  const std::vector<std::vector<std::string>> bad = {
      {"report"},
      {"report", "yearly"},
      {"report", "daily", "--since", "2026-02-30"},
      {"report", "daily", "--since", "2027-01-05", "--until", "2027-01-01"},
      {"report", "daily", "--period", "month", "--since", "2026-01-01"},
      {"report", "daily", "--period", "fortnight"},
      {"report", "daily", "--json", "--csv"},
      {"report", "session", "--registry"},
      {"report", "daily", "--locale", "fr"},
      {"report", "daily", "--bogus"},
      {"export", "--format", "xml"},
      {"export", "--since", "yesterday"},
      {"export", "--locale", "de"},
      {"--bogus"},
  };
  for (const auto& args : bad) {
    const ProcessResult r = run_abacor(args);
    EXPECT_EQ(r.exit_code, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
    // Errors go to standard error alone, so a script reading standard output gets nothing it could
    // take for a report.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  for (const char* command : {"report", "export", "statusline"}) {
    const ProcessResult help = run_abacor({command, "--help"});
    EXPECT_EQ(help.exit_code, 0) << command;
    EXPECT_NE(help.out.find("Example"), std::string::npos) << command;
  }
  EXPECT_NE(run_abacor({"report", "--help"}).out.find("--breakdown"), std::string::npos);
  const ProcessResult version = run_abacor({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The exact text is compared, so a new version number has to be entered here too.
  EXPECT_EQ(version.out, "0.1.3\n");
}

TEST_F(ReportProcess, AStoreThatCannotBeReadExitsOneWithItsReason) {
  // The file exists but is no database. The arguments are fine, so this must end in 1, not the 2
  // of a usage error.
  write_file(env_.dir() / "data/abacor.db", std::string(4096, 'x'));
  const ProcessResult zh = run_abacor({"report", "daily", "--no-import"});
  EXPECT_EQ(zh.exit_code, 1);
  // The Chinese message has a full-width colon after the command; the English one below has an
  // ASCII colon and "error: ".
  EXPECT_NE(zh.err.find("abacor report："), std::string::npos) << zh.err;
  EXPECT_TRUE(zh.out.empty());
  const ProcessResult en = run_abacor({"report", "daily", "--no-import", "--locale", "en"});
  EXPECT_EQ(en.exit_code, 1);
  EXPECT_NE(en.err.find("abacor report: error: "), std::string::npos) << en.err;
}

TEST_F(ReportProcess, ReportImportsNewLocalLogsFirstUnlessAskedNotTo) {
  // The log goes under the folder that HOME points to in this test, where the import finds it.
  const fs::path log = env_.dir() / "home/.claude/projects/-home-dev-shop/s1.jsonl";
  fs::create_directories(log.parent_path());
  fs::copy_file(fs::path(ABACOR_SOURCE_DIR) / "tests/fixtures/claude/session.jsonl", log);
  const std::vector<std::string> args{"report", "session", "--since", "2025-07-01", "--until", "2025-07-01", "--json"};
  std::vector<std::string> skip = args;
  skip.push_back("--no-import");
  // This run has to come first: once the other has imported the log, its session is in the store
  // and --no-import would show it too.
  const ProcessResult without = run_abacor(skip);
  ASSERT_EQ(without.exit_code, 0) << without.err;
  EXPECT_TRUE(parse_json(without.out).value_or(Json())["rows"].empty());

  const ProcessResult with = run_abacor(args);
  ASSERT_EQ(with.exit_code, 0) << with.err;
  // Progress is written to standard error, which keeps standard output parseable as JSON even when
  // an import runs first.
  EXPECT_NE(with.err.find("导入中："), std::string::npos) << with.err;
  EXPECT_NE(with.err.find("导入完成"), std::string::npos) << with.err;
  const auto j = parse_json(with.out);  // nothing but the JSON on standard output
  ASSERT_TRUE(j) << with.out;
  ASSERT_EQ((*j)["rows"].size(), 1u);
  EXPECT_EQ((*j)["rows"][0]["key"], "s1");
  EXPECT_GT((*j)["rows"][0]["cache_read_tokens"].get<std::int64_t>(), 0);
}

// Exports the period once as JSON lines and once as CSV, and checks that the events' costs add up
// to the API's bill for the same days.
TEST_F(ReportProcess, ExportWritesEveryEventOfThePeriodWithItsBillCost) {
  store_known_events();
  const ProcessResult jsonl = run_abacor(in_period({"export", "--format", "jsonl"}));
  ASSERT_EQ(jsonl.exit_code, 0) << jsonl.err;
  std::istringstream lines(jsonl.out);
  std::string line;
  std::vector<Json> events;
  while (std::getline(lines, line)) events.push_back(parse_json(line).value_or(Json()));
  ASSERT_EQ(events.size(), 5u);  // the November call is outside the period
  double total = 0.0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    total += events[i]["cost_cny"].get<double>();
    if (i) {
      // Strictly rising ids fix the order of the export and also rule out an event written twice.
      EXPECT_LT(events[i - 1]["id"].get<std::int64_t>(), events[i]["id"].get<std::int64_t>());
    }
  }
  // Events come out in the order store_known_events lists them, so index 0 is the first call of
  // s-a and index 4 the manual one without a model. Reordering that list breaks these checks.
  EXPECT_EQ(events[0]["session_id"], "s-a");
  EXPECT_EQ(events[0]["cache_read_tokens"], 500'000);
  EXPECT_EQ(events[0]["cache_write_tokens"], 40'000);
  EXPECT_TRUE(events[4]["model"].is_null());

  const fs::path out = env_.dir() / "december.csv";
  // Without --format the export is CSV; with --out it goes to the file and standard output stays
  // empty.
  const ProcessResult csv = run_abacor(in_period({"export", "--out", out.string()}));
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  EXPECT_TRUE(csv.out.empty());
  std::istringstream rows(read_file(out));
  std::getline(rows, line);
  EXPECT_EQ(line, "id,timestamp,source,model,event_type,session_id,project,input_tokens,output_tokens,"
                  "cache_read_tokens,cache_write_tokens,cache_hit,data_origin,cost_cny,cost_usd\r");
  int n = 0;
  while (std::getline(rows, line)) ++n;
  EXPECT_EQ(n, 5);

  TestServer server;
  const Json summary = get_ok(server, ("/api/dashboard/summary?" + query(FIXTURE_SINCE, FIXTURE_UNTIL)).c_str());
  // Half a cent is the most that rounding a sum to two places can move it, so a missing or doubled
  // event of greater cost fails here.
  EXPECT_NEAR(total, summary["bill_cost_cny"].get<double>(), 0.005);
}

}  // namespace
}  // namespace abacor::testing
