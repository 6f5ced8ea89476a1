#pragma once
// The terminal and CSV forms of a usage report: headers in Chinese or
// English, aligned columns with thousands separators, the cost in ¥ and $,
// optional colour, and columns left out (least needed first) until the table
// fits the terminal's width.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/cli/usage_report.h"

namespace abacor::cli {

enum class Locale { zh, en };

// "zh" / "en" (a region or encoding after them is allowed: "zh_CN.UTF-8");
// nullopt for anything else.
std::optional<Locale> locale_of(std::string_view text);

// The locale the environment asks for: the first set of LC_ALL, LC_MESSAGES,
// LANG; Chinese unless that names another language ("C" and "POSIX" read as
// unset).
Locale locale_from_environment();

struct TableStyle {
  Locale locale = Locale::zh;
  bool colour = false;       // ANSI colours (a terminal without NO_COLOR)
  std::size_t width = 0;     // the terminal's columns; 0: no limit
};

// The table, one line per row (breakdown lines indented under theirs) and a
// total line, each line ending in '\n'; "没有符合条件的用量" / "No usage matches"
// when the report has no line.
std::string report_table(const Report& report, const TableStyle& style);

// RFC 4180 CSV with a header line of the JSON keys: the rows, and with
// breakdown a `model` column and one line per model after its row's.
std::string report_csv(const Report& report);

// A CSV field: quoted (quotes doubled) when it holds a comma, quote or line break.
std::string csv_field(const std::string& text);

// The columns a text takes on a terminal: East Asian wide and full-width
// characters count two.
std::size_t display_width(std::string_view utf8);

}  // namespace abacor::cli
