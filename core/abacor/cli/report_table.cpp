/*
 * Renders a usage report as a terminal table or as CSV, and works out the display language from a
 * text or the environment. The table is built in stages: every cell becomes text first, then
 * widths are measured, columns dropped and the key narrowed, and only then are cells padded and
 * coloured. That order matters because a width depends on all rows and escape codes would be
 * counted as visible columns. The CSV form skips all this and writes plain numbers.
 */
#include "abacor/cli/report_table.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "abacor/util/numbers.h"
#include "abacor/util/text.h"
#include "abacor/views/view_numbers.h"

namespace abacor::cli {

namespace {

// `key` and `title` are indexed by the numeric value of ReportKind, so their order must follow
// that enum. ZH and EN are filled by position, so a new member needs its text at the same place in
// both.
struct Texts {
  const char* key[6];  // per ReportKind
  const char* title[6];
  const char* columns[7];  // input, output, cache read, cache write, events, cost ¥, cost $
  const char* total;
  const char* empty;
  const char* all_time;
  const char* bill;
  const char* registry;
};

constexpr Texts ZH{{"日期", "周（周一起）", "月份", "会话", "模型", "工具"},
                   {"每日用量", "每周用量", "每月用量", "会话用量", "模型用量", "工具用量"},
                   {"输入", "输出", "缓存读", "缓存写", "事件", "费用(¥)", "费用($)"},
                   "合计",
                   "没有符合条件的用量",
                   "全部时间",
                   "账单估算",
                   "注册表估算"};
constexpr Texts EN{{"Date", "Week (from Monday)", "Month", "Session", "Model", "Tool"},
                   {"Daily usage", "Weekly usage", "Monthly usage", "Usage per session", "Usage per model",
                    "Usage per tool"},
                   {"Input", "Output", "Cache read", "Cache write", "Events", "Cost (¥)", "Cost ($)"},
                   "Total",
                   "No usage matches",
                   "all time",
                   "bill-level estimate",
                   "registry estimate"};

// Column indexes: 0 key, then the seven figures.
constexpr std::size_t COLUMNS = 8;
// Left out in this order until the table fits.
constexpr std::size_t DROP_ORDER[] = {7, 4, 3, 5, 2};

// The kind travels with the text so that colour can be chosen after the widths are measured.
struct Cell {
  std::string text;
  enum Kind { plain, header, total, detail } kind = plain;
};

// "¥1,234.50": appended rather than added, which GCC 12 misreads (-Wrestrict).
std::string money_text(std::string_view symbol, double amount) {
  std::string text(symbol);
  text.append(thousands_fixed(amount, 2));
  return text;
}

// The order must match Texts::columns. In a table row these cells follow the key, so the ¥ cost
// lands at index 6 and the $ cost at 7, the indexes that DROP_ORDER and the colouring use.
std::vector<std::string> figure_cells(const ReportFigures& f, double rate) {
  return {thousands(f.tokens.input_tokens),      thousands(f.tokens.output_tokens),
          thousands(f.tokens.cache_read_tokens), thousands(f.cache_write_tokens()),
          thousands(f.tokens.events),            money_text("¥", f.cost_cny),
          money_text("$", rate > 0 ? f.cost_cny / rate : 0.0)};
}

// The text cut to `width` columns, with "…" at the cut.
std::string cut(const std::string& text, std::size_t width) {
  if (display_width(text) <= width) return text;
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The lead byte gives the length of the UTF-8 character, so the cut never falls inside a
    // well-formed one.
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const std::string ch = text.substr(i, len);
    const std::size_t w = display_width(ch);
    // One column stays reserved for "…". Cutting "abcdefghij" to 8 keeps seven letters. Cutting
    // "会话用量" to 4 keeps only "会", as a second wide character would need 5, so the result can be
    // narrower than `width`.
    if (used + w + 1 > width) break;
    out += ch;
    used += w;
    i += len;
  }
  return out + "…";
}

// Events come first here, unlike in the table, to match the header in report_csv. There are no
// thousands separators, whose commas would split the fields.
std::string csv_figures(const ReportFigures& f, double rate) {
  const views::BillTokens& t = f.tokens;
  return std::to_string(t.events) + "," + std::to_string(t.input_tokens) + "," + std::to_string(t.output_tokens) +
         "," + std::to_string(t.cache_read_tokens) + "," + std::to_string(f.cache_write_tokens()) + "," +
         fixed(views::money(f.cost_cny), 2) + "," + fixed(views::money(rate > 0 ? f.cost_cny / rate : 0.0), 2);
}

}  // namespace

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // A quote is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::optional<Locale> locale_of(std::string_view text) {
  const std::string lower = to_lower(std::string(text));
  // The language code must stand alone or be followed by a separator, so "zho" or "english" is not
  // accepted.
  if (lower == "zh" || lower.rfind("zh_", 0) == 0 || lower.rfind("zh-", 0) == 0 || lower.rfind("zh.", 0) == 0) {
    return Locale::zh;
  }
  if (lower == "en" || lower.rfind("en_", 0) == 0 || lower.rfind("en-", 0) == 0 || lower.rfind("en.", 0) == 0) {
    return Locale::en;
  }
  return std::nullopt;
}

Locale locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset and the next one is tried; the first non-empty one decides
    // alone.
    if (!v || !*v) continue;
    const std::string value = v;
    if (value == "C" || value == "POSIX" || value.rfind("C.", 0) == 0) return Locale::zh;
    // For values locale_of rejects, a "zh" prefix still means Chinese, so "zho" gives zh, while
    // "fr_FR.UTF-8" gives en.
    return locale_of(value).value_or(to_lower(value).rfind("zh", 0) == 0 ? Locale::zh : Locale::en);
  }
  return Locale::zh;
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // Each form is decoded only when all its bytes are present, so a sequence cut off at the end
    // is not read past it, and the loop still advances by at least one byte. For example, 日 is E6
    // 97 A5 and decodes to U+65E5, which falls in a wide range below.
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    // Everything outside these ranges counts one column, including "¥", "…" and the "─" of the
    // rules.
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
                      (cp >= 0x20000 && cp <= 0x3FFFD);
    width += wide ? 2 : 1;
    i += len;
  }
  return width;
}

std::string report_table(const Report& report, const TableStyle& style) {
  const Texts& t = style.locale == Locale::zh ? ZH : EN;
  const ReportOptions& o = report.options;
  const auto kind = static_cast<std::size_t>(o.kind);
  std::string caption = t.all_time;
  if (o.period) {
    caption = style.locale == Locale::zh ? o.period->label() : o.period->since + " to " + o.period->until;
  }
  // The machine's zone reads "本机时区" in the store's label.
  const std::string zone =
      style.locale == Locale::en && report.time_zone == TimeZone{}.label() ? "local time" : report.time_zone;
  std::string title = std::string(t.title[kind]) + " · " + caption + " · " + zone + " · " +
                      (o.registry ? t.registry : t.bill);
  if (o.source) title += " · " + *o.source;
  if (o.model) title += " · " + *o.model;
  // Escape codes take no columns on screen but display_width would count them, so text must be
  // padded before it is painted.
  const auto paint = [&](const std::string& text, const char* code) {
    return style.colour ? std::string("\x1b[") + code + "m" + text + "\x1b[0m" : text;
  };
  if (report.lines.empty()) return paint(title, "36") + "\n" + t.empty + "\n";

  // The header must be the first row and the total the last; the output loop finds them by
  // position to place the rules.
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> header{{t.key[kind], Cell::header}};
  for (const char* c : t.columns) header.push_back({c, Cell::header});
  rows.push_back(header);
  for (const ReportLine& line : report.lines) {
    std::vector<Cell> row{{line.key}};
    for (std::string& c : figure_cells(line.figures, report.usd_to_cny)) row.push_back({std::move(c)});
    rows.push_back(std::move(row));
    for (const auto& [model, f] : line.models) {
      std::vector<Cell> sub{{"  └ " + model, Cell::detail}};
      for (std::string& c : figure_cells(f, report.usd_to_cny)) sub.push_back({std::move(c), Cell::detail});
      rows.push_back(std::move(sub));
    }
  }
  // Taken from report.totals; adding up the rows here would count breakdown lines on top of the
  // lines they belong to.
  std::vector<Cell> total{{t.total, Cell::total}};
  for (std::string& c : figure_cells(report.totals, report.usd_to_cny)) total.push_back({std::move(c), Cell::total});
  rows.push_back(std::move(total));

  std::vector<std::size_t> widths(COLUMNS, 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < COLUMNS; ++i) widths[i] = std::max(widths[i], display_width(row[i].text));
  }
  std::vector<bool> shown(COLUMNS, true);
  const auto table_width = [&] {
    std::size_t w = 0, n = 0;
    for (std::size_t i = 0; i < COLUMNS; ++i) {
      if (shown[i]) w += widths[i], ++n;
    }
    // Two spaces separate neighbouring columns. The key column is never dropped, so n is at least
    // 1 and the subtraction cannot wrap.
    return w + 2 * (n - 1);
  };
  // The width is measured again before each drop, so no more columns go than needed. Key, input
  // and ¥ cost are not in the list and always stay.
  for (std::size_t drop : DROP_ORDER) {
    if (style.width == 0 || table_width() <= style.width) break;
    shown[drop] = false;
  }
  if (style.width > 0 && table_width() > style.width) {
    // `rest` is the other columns plus the gaps. With a 30-column key, a rest of 20 and a limit of
    // 40, the key shrinks to 20. The comparison keeps the unsigned subtraction from wrapping, and
    // the floor of 8 holds even if the table then exceeds the limit.
    const std::size_t rest = table_width() - widths[0];
    widths[0] = std::max<std::size_t>(8, style.width > rest ? style.width - rest : 0);
  }

  std::string out = paint(title, "36") + "\n";
  const auto rule = [&] {
    std::string r;
    for (std::size_t i = 0; i < table_width(); ++i) r += "─";
    return r + "\n";
  };
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const auto& row = rows[n];
    if (n + 1 == rows.size()) out += rule();
    std::string line;
    for (std::size_t i = 0; i < COLUMNS; ++i) {
      if (!shown[i]) continue;
      const std::string text = cut(row[i].text, widths[i]);
      // Measured on the cut text, which may be narrower than the column but never wider.
      const std::string pad(widths[i] - display_width(text), ' ');
      std::string cell = i == 0 ? text + pad : pad + text;
      if (!line.empty()) line += "  ";
      const Cell::Kind k = row[i].kind;
      if (k == Cell::header || k == Cell::total) cell = paint(cell, "1");
      else if (k == Cell::detail) cell = paint(cell, "2");
      else if (i == 6) cell = paint(cell, "33");
      line += cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    if (n == 0) out += rule();
  }
  return out;
}

std::string report_csv(const Report& report) {
  const bool breakdown = report.options.breakdown;
  std::string out = std::string("key,since,until,") + (breakdown ? "model," : "") +
                    "events,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens,cost_cny,cost_usd\r\n";
  for (const ReportLine& line : report.lines) {
    const std::string head = csv_field(line.key) + "," + line.since + "," + line.until + ",";
    // With breakdown, the line's own row has an empty model field, which keeps the column count
    // equal and tells it apart from the model rows that repeat its key and dates.
    out += head + (breakdown ? "," : "") + csv_figures(line.figures, report.usd_to_cny) + "\r\n";
    for (const auto& [model, f] : line.models) {
      out += head + csv_field(model) + "," + csv_figures(f, report.usd_to_cny) + "\r\n";
    }
  }
  return out;
}

}  // namespace abacor::cli
