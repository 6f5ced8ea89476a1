/*
 * Registers the terminal's subcommands on one CLI11 parser and runs them. Registration binds each
 * option to a field of an argument struct that the command's closure shares, so the parse fills
 * the struct and the closure reads it when it is run afterwards. Report and export settle the
 * language and check the period before the store is touched, so bad arguments cost no import.
 * Report and export data goes to standard output and their messages to standard error, which keeps
 * a pipe or redirect clean of progress text.
 */
#include "cli_commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "abacor/agent/catch_up.h"
#include "abacor/agent/scanner.h"
#include "abacor/api/app.h"
#include "abacor/cli/event_export.h"
#include "abacor/cli/report_table.h"
#include "abacor/cli/statusline.h"
#include "abacor/cli/usage_report.h"
#include "abacor/paths.h"
#include "abacor/store/store_errors.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/util/json.h"
#include "abacor/util/time.h"
#include "platform.h"

namespace abacor::desktop {

namespace {

using cli::Locale;

// The options every period-taking command shares.
struct PeriodArgs {
  // An empty text stands for an option that was not given; the three accessors turn it into
  // nullopt, the form the period functions take.
  std::string period, since, until;
  std::optional<std::string> period_opt() const { return period.empty() ? std::nullopt : std::optional(period); }
  std::optional<std::string> since_opt() const { return since.empty() ? std::nullopt : std::optional(since); }
  std::optional<std::string> until_opt() const { return until.empty() ? std::nullopt : std::optional(until); }
};

// The parser keeps references to the fields of `p` and writes to them during the parse, so `p`
// must stay at its address until then. No exclusion between --period and --since or --until is
// declared here; the combination reaches period_error.
void add_period_options(CLI::App* cmd, PeriodArgs& p) {
  cmd->add_option("--since", p.since, "First day, YYYY-MM-DD (the user's time zone, inclusive)");
  cmd->add_option("--until", p.until, "Last day, YYYY-MM-DD (inclusive)");
  cmd->add_option("--period", p.period, "today, 7d, month, 30d, last_month or all (not with --since/--until)");
}

// Empty source and model mean no filter, an empty locale means the environment decides. The parser
// refuses json and csv together, so at most one of them is true.
struct ReportArgs {
  std::string kind;
  PeriodArgs period;
  std::string source, model, locale;
  bool registry = false, breakdown = false, json = false, csv = false, no_import = false;
};

struct StatusArgs {
  std::string locale;
};

// The csv set here is the default that the help text shows as well, through capture_default_str.
struct ExportArgs {
  std::string format = "csv";
  PeriodArgs period;
  std::string out, locale;
};

// The --locale given, else the environment's; nullopt for a text that names
// neither language.
std::optional<Locale> locale_or_environment(const std::string& text) {
  // Only a missing option falls back to the environment. A text that names neither language stays
  // an error for report and export, while the status line replaces it with Chinese.
  if (text.empty()) return cli::locale_from_environment();
  return cli::locale_of(text);
}

// Chooses the frame of the message only; the reason is printed as it comes, so its language is the
// caller's concern.
void fail_message(const char* command, Locale locale, const std::string& reason) {
  if (locale == Locale::zh) {
    std::fprintf(stderr, "abacor %s：%s\n", command, reason.c_str());
  } else {
    std::fprintf(stderr, "abacor %s: error: %s\n", command, reason.c_str());
  }
}

// Checks the period's form before anything is read (the zone only moves its
// days): a bad value is a bad argument. Answers the message, empty when good.
std::string period_error(const PeriodArgs& p) {
  // Called for its exception alone, the resolved period is thrown away. Only invalid_argument
  // counts as a bad argument; other exceptions pass on to the caller.
  try {
    resolve_period(p.period_opt(), p.since_opt(), p.until_opt(), TimeZone{}, now_utc());
    return {};
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

// The catch-up import on the data directory, with a progress line on
// standard error and the totals at the end on `totals`. Throws what the
// import throws.
void catch_up(std::FILE* totals) {
  // Comes first because the import below works on the prepared store.
  api::prepare_store();
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  // Starting at t0 keeps the first 100 ms silent, unless the import reports its last file within
  // them.
  auto shown = t0;
  const auto mb = [](std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
  const auto progress = [&](const agent::CatchUpProgress& p) {
    const auto now = Clock::now();
    // With files left, updates at 30, 90 and 120 ms print only the one at 120 ms. The call with
    // every file done passes regardless, so the final counts are shown.
    if (p.files_done != p.files_total && now - shown < std::chrono::milliseconds(100)) return;
    shown = now;
    // The carriage return makes each line overwrite the one before, and the trailing spaces cover
    // what a longer one left behind.
    std::fprintf(stderr, "\r导入中：%lld / %lld 个文件，%.1f / %.1f MB，%lld 条事件   ",
                 static_cast<long long>(p.files_done), static_cast<long long>(p.files_total), mb(p.bytes_done),
                 mb(p.bytes_total), static_cast<long long>(p.events_imported));
  };
  // Another process importing into this data folder: wait for it.
  const auto waiting = [](std::chrono::seconds waited) {
    std::fprintf(stderr, "\r%s   ", agent::import_wait_text(waited).c_str());
  };
  const auto p = agent::run_catch_up({}, progress, waiting);
  // The time includes any wait for another process's import, but not the preparation of the store.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Leaves the progress line, which has no line end of its own, before the totals are printed.
  std::fprintf(stderr, "\n");
  std::fprintf(totals, "导入完成：%lld 个文件，%.1f MB，新增 %lld 条事件，用时 %.2f 秒\n",
               static_cast<long long>(p.files_done), mb(p.bytes_done), static_cast<long long>(p.events_imported),
               seconds);
  // Unreadable files do not fail the import: they are counted in this extra line and the command
  // still exits with 0.
  if (p.files_unreadable > 0) {
    std::fprintf(totals, "%lld 个文件无法读取，已跳过（原因见「数据源」页），下次导入时重试\n",
                 static_cast<long long>(p.files_unreadable));
  }
}

int import_all() {
  try {
    catch_up(stdout);
    return 0;
  } catch (const std::exception& e) {
    // The leading line end keeps the message off a half-written progress line.
    std::fprintf(stderr, "\nabacor import: %s\n", store_error_text(e).c_str());
    return EXIT_FAILED;
  }
}

int run_report(const ReportArgs& a) {
  const auto locale = locale_or_environment(a.locale);
  if (!locale) {
    // No usable language was chosen, so the environment's decides how this error is framed.
    fail_message("report", cli::locale_from_environment(), "--locale 只能是 zh 或 en");
    return EXIT_BAD_ARGUMENTS;
  }
  // Dereferenced further down without a check: the parser's list of six kinds is what limits this
  // text, so a kind added there must be known to report_kind_of too.
  const auto kind = cli::report_kind_of(a.kind);
  if (const std::string bad = period_error(a.period); !bad.empty()) {
    fail_message("report", *locale, bad);
    return EXIT_BAD_ARGUMENTS;
  }
  if (kind == cli::ReportKind::session && a.registry) {
    fail_message("report", *locale,
                 *locale == Locale::zh ? "会话报表只有账单估算，不能与 --registry 同用"
                                       : "the session report has the bill-level estimate only; drop --registry");
    return EXIT_BAD_ARGUMENTS;
  }
  try {
    // catch_up prepares the store itself, so only the path without an import has to do it here.
    if (a.no_import) {
      api::prepare_store();
    } else {
      // The totals go to standard error here, unlike in `import`, since standard output belongs to
      // the report and may be parsed as JSON or CSV.
      catch_up(stderr);
    }
    cli::ReportOptions o;
    o.kind = *kind;
    // Resolved a second time, now for the user's zone; period_error only tested the form with a
    // default zone.
    o.period = user_period(a.period.period_opt(), a.period.since_opt(), a.period.until_opt());
    if (!a.source.empty()) o.source = a.source;
    if (!a.model.empty()) o.model = a.model;
    o.registry = a.registry;
    o.breakdown = a.breakdown;
    const cli::Report report = cli::build_report(o);
    if (a.json) {
      std::cout << cli::report_json(report).dump(2) << '\n';
    } else if (a.csv) {
      std::cout << cli::report_csv(report);
    } else {
      cli::TableStyle style;
      style.locale = *locale;
      const char* no_color = std::getenv("NO_COLOR");
      // NO_COLOR counts only with a value: NO_COLOR=1 turns colour off, an empty one leaves it on
      // for a terminal.
      style.colour = platform::stdout_is_terminal() && !(no_color && *no_color);
      style.width = platform::terminal_columns();
      // COLUMNS overrides the measured width when it starts with a positive number: "120" gives
      // 120, while "0" and "abc" leave the width as it is.
      if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0) {
        style.width = static_cast<std::size_t>(std::atoi(columns));
      }
      std::cout << cli::report_table(report, style);
    }
    // Flushed before the test, so that a full disk or a closed pipe shows up in the stream's state
    // and becomes exit code 1.
    std::cout.flush();
    return std::cout ? 0 : EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\n");
    fail_message("report", *locale, store_error_text(e));
    return EXIT_FAILED;
  }
}

// Never fails the status line: any error prints the short fallback, exit 0.
int run_statusline(const StatusArgs& a) {
  const Locale locale = locale_or_environment(a.locale).value_or(Locale::zh);
  // Declared outside the try block so that the fallback can use what was parsed; when the parse
  // itself throws, it is still the empty default.
  cli::StatusInput input;
  try {
    // Reads to the end of standard input, so the command waits until the writer closes it.
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    input = cli::parse_status_input(text);
    std::error_code ec;
    // Without a database there are no figures, so the fallback is printed before a connection is
    // opened. The error-code form answers false on a failed check, which ends here too.
    if (!std::filesystem::exists(db_path(), ec)) {
      std::cout << cli::status_fallback(input, locale) << '\n';
      return 0;
    }
    Db db = get_scan_db();
    db.setBusyTimeout(2000);  // only the rollup's first build writes
    const auto figures = cli::read_status_figures(db, input, now_utc(), data_dir() / cli::STATUS_CACHE_FILE);
    std::cout << cli::status_line(input, figures, locale, now_utc()) << '\n';
  } catch (...) {
    std::cout << cli::status_fallback(input, locale) << '\n';
  }
  return 0;
}

// Works on what is already stored; unlike report, it runs no import first.
int run_export(const ExportArgs& a) {
  const auto chosen = locale_or_environment(a.locale);
  if (!chosen) {
    fail_message("export", cli::locale_from_environment(), "--locale 只能是 zh 或 en");
    return EXIT_BAD_ARGUMENTS;
  }
  const Locale locale = *chosen;
  if (const std::string bad = period_error(a.period); !bad.empty()) {
    fail_message("export", locale, bad);
    return EXIT_BAD_ARGUMENTS;
  }
  try {
    api::prepare_store();
    const auto period = user_period(a.period.period_opt(), a.period.since_opt(), a.period.until_opt());
    // The parser admits only csv and jsonl, so everything other than jsonl is csv here.
    const auto format = a.format == "jsonl" ? cli::ExportFormat::jsonl : cli::ExportFormat::csv;
    std::int64_t n = 0;
    if (a.out.empty()) {
      // A null pointer stands for no period given.
      n = cli::export_events(std::cout, format, period ? &*period : nullptr);
      std::cout.flush();
      if (!std::cout) throw std::runtime_error("写入标准输出失败");
    } else {
      // Binary mode keeps Windows from rewriting line ends, and an existing file is replaced.
      std::ofstream file(path_from_utf8(a.out), std::ios::binary | std::ios::trunc);
      if (!file) throw std::runtime_error("无法写入文件「" + a.out + "」");
      n = cli::export_events(file, format, period ? &*period : nullptr);
      // Closed by hand because the last buffered bytes are written at this point; the destructor
      // would hide a failure that the next line turns into an error.
      file.close();
      if (!file) throw std::runtime_error("写入文件「" + a.out + "」失败");
      std::fprintf(stderr, "已导出 %lld 条事件到 %s\n", static_cast<long long>(n), a.out.c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    fail_message("export", locale, store_error_text(e));
    return EXIT_FAILED;
  }
}

}  // namespace

// Only builds the commands; nothing runs until the caller picks the entry whose subcommand was
// parsed and calls its function.
std::vector<CliCommand> add_cli_commands(CLI::App& cli) {
  std::vector<CliCommand> commands;

  auto* import_cmd = cli.add_subcommand("import", "Import every local usage log not yet stored, then exit");
  import_cmd->footer("Example:\n  abacor import   # progress on standard error, totals on standard output");
  commands.push_back({import_cmd, [] { return import_all(); }});

  // Shared ownership keeps the struct alive after this function returns: the parser holds
  // references into it and the closure holds the pointer.
  auto report_args = std::make_shared<ReportArgs>();
  auto* report = cli.add_subcommand("report", "Usage and cost per day, week, month, session, model or tool");
  report->add_option("kind", report_args->kind, "daily, weekly, monthly, session, model or tool")
      ->required()
      ->check(CLI::IsMember({"daily", "weekly", "monthly", "session", "model", "tool"}));
  add_period_options(report, report_args->period);
  report->add_option("--source", report_args->source, "Only this tool's events (claude, cursor, continue, ...)");
  report->add_option("--model", report_args->model, "Only this model's events (as logged)");
  report->add_flag("--registry", report_args->registry,
                   "Cost at the official registry's prices (the log estimate) instead of the bill-level estimate");
  report->add_flag("--breakdown", report_args->breakdown, "Each row's models under it");
  auto* json = report->add_flag("--json", report_args->json, "JSON (documented, stable keys) instead of the table");
  // Makes the pair a parse error, so run_report need not decide between them.
  report->add_flag("--csv", report_args->csv, "CSV instead of the table")->excludes(json);
  report->add_option("--locale", report_args->locale, "zh or en for the table's texts (default: from LANG)");
  report->add_flag("--no-import", report_args->no_import, "Do not import new local logs first");
  report->footer(
      "Examples:\n"
      "  abacor report daily --period month\n"
      "  abacor report monthly --since 2026-07-01 --breakdown\n"
      "  abacor report session --period 7d --source claude\n"
      "  abacor report model --period last_month --json\n"
      "  abacor report tool --registry --csv > tools.csv");
  commands.push_back({report, [report_args] { return run_report(*report_args); }});

  auto status_args = std::make_shared<StatusArgs>();
  auto* status = cli.add_subcommand(
      "statusline", "One line for Claude Code's statusLine: session, today, month against budget, 5-hour window");
  status->add_option("--locale", status_args->locale, "zh or en (default: from LANG)");
  // Unknown arguments are tolerated instead of stopping the parse, in keeping with a status line
  // that does not fail.
  status->allow_extras();
  status->footer(
      "Reads the JSON Claude Code writes on standard input; never fails (a short fallback, exit 0).\n"
      "Example (~/.claude/settings.json):\n"
      "  \"statusLine\": {\"type\": \"command\", \"command\": \"abacor statusline\"}\n"
      "  echo '{\"session_id\":\"abc\",\"model\":{\"display_name\":\"Sonnet\"}}' | abacor statusline");
  commands.push_back({status, [status_args] { return run_statusline(*status_args); }});

  auto export_args = std::make_shared<ExportArgs>();
  auto* exp = cli.add_subcommand("export", "The stored events with their bill-level cost, as CSV or JSON Lines");
  exp->add_option("--format", export_args->format, "csv or jsonl")
      ->check(CLI::IsMember({"csv", "jsonl"}))
      ->capture_default_str();
  add_period_options(exp, export_args->period);
  exp->add_option("--out", export_args->out, "Write to this file instead of standard output");
  exp->add_option("--locale", export_args->locale, "zh or en for messages (default: from LANG)");
  exp->footer(
      "Examples:\n"
      "  abacor export --format csv --since 2026-12-01 --until 2026-12-31 --out december.csv\n"
      "  abacor export --format jsonl --period today | jq .cost_cny");
  commands.push_back({exp, [export_args] { return run_export(*export_args); }});
  return commands;
}

// CLI11 prints the help or the error itself and answers its own code, such as 106 for a missing
// required argument. Every code but 0 is folded into 2 here.
int cli_parse_exit(CLI::App& cli, const CLI::ParseError& error) {
  const int code = cli.exit(error);
  return code == 0 ? 0 : EXIT_BAD_ARGUMENTS;
}

}  // namespace abacor::desktop
