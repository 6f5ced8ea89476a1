#include "abacor/cli/statusline.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "abacor/money/budgets.h"
#include "abacor/pricing/price_catalogue.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/util/numbers.h"
#include "abacor/util/owner_only.h"
#include "abacor/views/bill_view.h"

namespace abacor::cli {

namespace {

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> number_at(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

const Json& object_at(const Json& j, const char* key) {
  static const Json none;
  const Json* v = member(j, key);
  return v && v->is_object() ? *v : none;
}

std::string yuan(double cny) { return "¥" + thousands_fixed(cny, 2); }

}  // namespace

StatusInput parse_status_input(std::string_view text) {
  StatusInput in;
  const std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return in;
  const Json& j = *parsed;
  in.session_id = text_at(j, "session_id");
  const Json& model = object_at(j, "model");
  in.model = text_at(model, "display_name");
  if (!in.model) in.model = text_at(model, "id");
  in.cwd = text_at(object_at(j, "workspace"), "current_dir");
  if (!in.cwd) in.cwd = text_at(j, "cwd");
  in.session_cost_usd = number_at(object_at(j, "cost"), "total_cost_usd");
  const Json& five = object_at(object_at(j, "rate_limits"), "five_hour");
  in.five_hour_percent = number_at(five, "used_percentage");
  if (const auto at = number_at(five, "resets_at")) in.five_hour_resets_at = static_cast<std::int64_t>(*at);
  return in;
}

namespace {

// What the month has cost before today, as the rollup stood at a journal
// mark, kept in a small file beside the store between runs: a later run
// prices only the journal rows written since (or everything again when the
// rollup was rebuilt, the prices changed or a new month began; a new day
// adds the days since from the rollup). Pricing every
// hour of a month takes about 70 ms at 1,000,000 events; the status line
// runs after every answer Claude Code gives.
struct MonthCache {
  std::int64_t generation = 0;
  std::int64_t last_seq = 0;
  std::string prices;      // the settings' fingerprint
  std::string from_hour;   // the month's first UTC hour
  std::string to_hour;     // today's first UTC hour
  double past_cny = 0.0;
};

std::string prices_fingerprint(const BillSettings& s) {
  Json j{{"rate", s.pricing.usd_to_cny}};
  for (const auto& [id, o] : s.pricing.overrides) j["overrides"][id] = o.to_json();
  for (const auto& [id, v] : s.pricing.api_verified) {
    j["verified"][id] = Json{v.total_cost, v.latest_date ? Json(*v.latest_date) : Json()};
  }
  for (const auto& [name, p] : s.user_prices) j["user"][name] = p.to_json();
  return dump_json(j);
}

std::optional<MonthCache> read_cache(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const auto j = parse_json(in);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    return MonthCache{j->at("generation").get<std::int64_t>(), j->at("last_seq").get<std::int64_t>(),
                      j->at("prices").get<std::string>(),      j->at("from_hour").get<std::string>(),
                      j->at("to_hour").get<std::string>(),     j->at("past_cny").get<double>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_cache(const std::filesystem::path& path, const MonthCache& c) {
  const Json j{{"generation", c.generation}, {"last_seq", c.last_seq}, {"prices", c.prices},
               {"from_hour", c.from_hour},   {"to_hour", c.to_hour},   {"past_cny", c.past_cny}};
  try {
    replace_owner_only_file(path, dump_json(j));
  } catch (const std::exception&) {
    // A data folder we may not write to: the next run prices the month again.
  }
}

}  // namespace

StatusFigures read_status_figures(Db& db, const StatusInput& input, TimePoint now,
                                  const std::optional<std::filesystem::path>& cache_file) {
  const TimeZone zone = user_time_zone(&db);
  const Period month = *resolve_period(std::string("month"), std::nullopt, std::nullopt, zone, now);
  const Period today = *resolve_period(std::string("today"), std::nullopt, std::nullopt, zone, now);
  const std::string month_from = utc_hour_key(month.from_utc), month_to = utc_hour_key(month.to_utc);
  const std::string today_from = utc_hour_key(today.from_utc), today_to = utc_hour_key(today.to_utc);
  StatusFigures f;
  // A store no page has read yet has no rollup: made once (afterwards the
  // events it does not hold are summed by id range below).
  if (!has_bill_rollup(db)) ensure_bill_rollup(db);
  // One snapshot: the rollup's rows, its journal and the events after them agree.
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  const BillSettings settings = load_bill_settings(&db);
  views::BillRowPricer pricer(settings);
  f.usd_to_cny = pricer.usd_to_cny();
  const BillRollupMark mark = read_bill_mark(db);
  MonthCache cache{mark.generation, mark.last_seq, prices_fingerprint(settings), month_from, today_from, 0.0};
  const auto kept = cache_file ? read_cache(*cache_file) : std::nullopt;
  // A cache of an earlier day of the same month still holds its days: the
  // journal brings them forward, the days since are read from the rollup.
  const bool reuse = kept && kept->generation == mark.generation && kept->prices == cache.prices &&
                     kept->from_hour == month_from && kept->to_hour <= today_from &&
                     kept->last_seq >= mark.trimmed_through && kept->last_seq <= mark.last_seq;
  const auto cost_of = [&](const std::vector<BillRollupRow>& rows, const std::string& to_hour) {
    double cost = 0.0;
    for (const BillRollupRow& r : rows) {
      if (!r.hour.empty() && r.hour >= month_from && r.hour < to_hour) cost += pricer.cost_cny(r);
    }
    return cost;
  };
  if (reuse) {
    cache.past_cny = kept->past_cny + cost_of(read_bill_journal(db, kept->last_seq), kept->to_hour);
    if (kept->to_hour < today_from) {
      cache.past_cny += cost_of(read_bill_rollup_hours(db, kept->to_hour, today_from), today_from);
    }
  } else {
    cache.past_cny = cost_of(read_bill_rollup_hours(db, month_from, today_from), today_from);
  }
  f.month_cny = cache.past_cny;
  for (const BillRollupRow& r : read_bill_rollup_hours(db, today_from, today_to)) f.today_cny += pricer.cost_cny(r);
  // Events the rollup does not hold yet (nobody has read it since they came).
  std::int64_t not_held = 0;
  for (const BillRollupRow& r : sum_bill_rows_not_held(db)) {
    not_held += r.events;
    if (r.hour.empty() || r.hour < month_from || r.hour >= month_to) continue;
    const double cost = pricer.cost_cny(r);
    if (r.hour < today_from) f.month_cny += cost;
    if (r.hour >= today_from && r.hour < today_to) f.today_cny += cost;
  }
  f.month_cny += f.today_cny;
  if (input.session_id) {
    const auto session = sum_bill_rows_of_session(db, *input.session_id);
    if (!session.empty()) {
      double cost = 0.0;
      for (const BillRollupRow& r : session) cost += pricer.cost_cny(r);
      f.session_cny = cost;
    }
  }
  snapshot.commit();
  if (cache_file && !(kept && kept->generation == cache.generation && kept->last_seq == cache.last_seq &&
                      kept->to_hour == cache.to_hour && kept->prices == cache.prices)) {
    write_cache(*cache_file, cache);
  }
  // Summing many events the rollup does not hold costs every run; the
  // rollup takes them once, when no one else writes (else the next run tries).
  if (not_held > STATUS_CATCH_UP_EVENTS) {
    try {
      db.setBusyTimeout(100);
      ensure_bill_rollup(db);
    } catch (const std::exception&) {
    }
  }
  f.month_budget_cny = total_vendor_budget();
  return f;
}

std::string status_line(const StatusInput& input, const StatusFigures& f, Locale locale, TimePoint now) {
  const bool zh = locale == Locale::zh;
  std::string line;
  const auto part = [&](const std::string& p) {
    if (!line.empty()) line += " · ";
    line += p;
  };
  if (input.model) part(*input.model);
  if (f.session_cny) {
    part(std::string(zh ? "会话 " : "session ") + yuan(*f.session_cny));
  } else if (input.session_cost_usd) {
    part(std::string(zh ? "会话 " : "session ") + "$" + thousands_fixed(*input.session_cost_usd, 2) + " (CC)");
  }
  part(std::string(zh ? "今日 " : "today ") + yuan(f.today_cny));
  std::string month = std::string(zh ? "本月 " : "month ") + yuan(f.month_cny);
  if (f.month_budget_cny > 0) {
    month += "/¥" + thousands(static_cast<std::int64_t>(std::llround(f.month_budget_cny))) + " (" +
             fixed(f.month_cny / f.month_budget_cny * 100.0, 0) + "%)";
  }
  part(month);
  if (input.five_hour_percent) {
    std::string five = "5h " + fixed(*input.five_hour_percent, 0) + "%";
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (input.five_hour_resets_at && *input.five_hour_resets_at > now_s) {
      const std::int64_t left = (*input.five_hour_resets_at - now_s + 59) / 60;
      char clock[32];
      std::snprintf(clock, sizeof clock, "%lld:%02lld", static_cast<long long>(left / 60),
                    static_cast<long long>(left % 60));
      five += zh ? std::string("（") + clock + " 后重置）" : std::string(" (resets in ") + clock + ")";
    }
    part(five);
  }
  return line;
}

std::string status_fallback(const StatusInput& input, Locale locale) {
  std::string line = input.model ? *input.model + " · " : "";
  return line + (locale == Locale::zh ? "衡筹：暂无用量数据" : "Abacor: no usage data");
}

}  // namespace abacor::cli
