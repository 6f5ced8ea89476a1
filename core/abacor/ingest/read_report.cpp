/*
 * Turns skip reasons into stored names, back again, and into the words shown to the user, and
 * collects the lines a read passed over. A report holds one entry per reason, found by a linear
 * search over a short vector, so repeated failures raise a count instead of growing the list.
 */
#include "abacor/ingest/read_report.h"

#include <algorithm>

namespace abacor::ingest {

std::string_view skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::not_utf8: return "not_utf8";
    case SkipReason::too_deep: return "too_deep";
    case SkipReason::bad_number: return "bad_number";
    case SkipReason::not_json: return "not_json";
    case SkipReason::too_large: return "too_large";
  }
  // Reached when the value is no declared enumerator, such as one cast from a number.
  return "not_json";
}

std::optional<SkipReason> skip_reason_from_name(std::string_view name) {
  // This list is kept by hand: a new reason left out here would have a name that does not read
  // back.
  for (const SkipReason r : {SkipReason::not_utf8, SkipReason::too_deep, SkipReason::bad_number, SkipReason::not_json,
                             SkipReason::too_large}) {
    if (skip_reason_name(r) == name) return r;
  }
  return std::nullopt;
}

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::not_utf8: return "不是有效的 UTF-8 文本";
    case SkipReason::too_deep: return "JSON 嵌套过深";
    case SkipReason::bad_number: return "令牌数不是整数或超出范围";
    case SkipReason::not_json: return "不是有效的 JSON 对象";
    case SkipReason::too_large: return "记录过大，未读取";
  }
  return "不是有效的 JSON 对象";
}

void ReadReport::skip_line(std::uint64_t line, SkipReason reason, std::string detail) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.reason == reason; });
  if (it != entries_.end()) {
    // The line number and detail of a repeat are dropped; the entry keeps those of the first.
    ++it->lines;
    return;
  }
  entries_.push_back(Entry{reason, 1, line, std::move(detail)});
}

void ReadReport::merge(const ReadReport& other) {
  for (const Entry& o : other.entries_) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.reason == o.reason; });
    if (it == entries_.end()) {
      entries_.push_back(o);
    } else {
      it->lines += o.lines;
    }
  }
}

std::int64_t ReadReport::lines() const {
  std::int64_t n = 0;
  for (const Entry& e : entries_) n += e.lines;
  return n;
}

}  // namespace abacor::ingest
