#include "abacor/views/event_groups.h"

#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/pricing/cost.h"

namespace abacor::views {

namespace {

// The store orders a null model before every text; std::optional orders
// nullopt first and strings byte by byte, as the store's binary collation does.
using ModelKey = std::optional<std::string>;

// Sums the groups per key; `label` names a new usage row after its first group.
template <typename Key, typename KeyOf, typename Label>
std::vector<ModelUsage> group_by(const std::vector<EventGroup>& groups, KeyOf key_of, Label label) {
  std::map<Key, ModelUsage> by_key;
  for (const EventGroup& g : groups) {
    auto [it, fresh] = by_key.try_emplace(key_of(g));
    if (fresh) label(it->second, g);
    it->second.add(g);
  }
  std::vector<ModelUsage> out;
  out.reserve(by_key.size());
  for (auto& [key, usage] : by_key) out.push_back(std::move(usage));
  return out;
}

}  // namespace

Db open_view_db() { return get_scan_db(); }

namespace {

// Sums rollup rows whose first nine columns are (source, model, model_null,
// data_origin, cache_hit, day, events, input_tokens, output_tokens) into
// groups. The rollups are keyed by day or hour first, so grouping them over
// time in SQL sorts every row (tens of thousands at a million events); one
// plain scan summed in a hash map costs a fraction of that. The scan reads
// the columns through the C interface: tens of thousands of rows times nine
// columns made the wrapper's per-column objects the larger part of the cost.
class GroupSums {
 public:
  explicit GroupSums(Db& db) : db_(db) {}

  // Runs `sql` with its text parameters bound in order.
  void add_rows(const char* sql, const std::vector<std::string>& params,
                const std::optional<std::string>& recent_since = {}) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db_.getHandle(), sql, -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> q(raw, &sqlite3_finalize);
    if (prepared != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), prepared);
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(q.get(), static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_STATIC);
    }
    auto text = [st = q.get()](int i) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                              static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    };
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      const std::string_view source = text(0), model = text(1), origin = text(3);
      const bool model_null = sqlite3_column_int(q.get(), 2) != 0;
      const std::int64_t cache_hit = sqlite3_column_int64(q.get(), 4);
      // Undatable events (day '') sort before every date, so they are never recent.
      const bool recent = recent_since && text(5) >= std::string_view(*recent_since);
      key_.assign(source);
      key_.append(1, '\0').append(model).append(1, model_null ? '\1' : '\0').append(origin);
      key_.append(1, '\0').append(reinterpret_cast<const char*>(&cache_hit), sizeof cache_hit);
      key_.append(1, recent ? '\1' : '\0');
      auto [it, fresh] = index_.try_emplace(key_, out_.size());
      if (fresh) {
        EventGroup g;
        g.source = source;
        if (!model_null) g.model = std::string(model);
        g.data_origin = origin;
        g.cache_hit = cache_hit;
        g.recent = recent;
        out_.push_back(std::move(g));
      }
      EventGroup& g = out_[it->second];
      g.events += sqlite3_column_int64(q.get(), 6);
      g.input_tokens += sqlite3_column_int64(q.get(), 7);
      g.output_tokens += sqlite3_column_int64(q.get(), 8);
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(db_.getHandle(), rc);
  }

  std::vector<EventGroup> take() {
    std::erase_if(out_, [](const EventGroup& g) { return g.events == 0; });
    return std::move(out_);
  }

 private:
  Db& db_;
  std::vector<EventGroup> out_;
  std::unordered_map<std::string, std::size_t> index_;
  std::string key_;
};

}  // namespace

std::vector<EventGroup> read_event_groups(Db& db, const std::optional<std::string>& recent_since) {
  ensure_event_rollup(db);
  GroupSums sums(db);
  sums.add_rows(
      "SELECT source, model, model_null, data_origin, cache_hit, day, events, input_tokens, "
      "output_tokens FROM event_rollup",
      {}, recent_since);
  return sums.take();
}

std::int64_t ensure_period_rollups(Db& db) {
  ensure_event_rollup(db);
  const std::int64_t total =
      db.execAndGet("SELECT IFNULL((SELECT total FROM event_rollup_state WHERE id = 1), 0)")
          .getInt64();
  ensure_event_hour_rollup(db, total);
  return total;
}

std::vector<EventGroup> read_event_groups(Db& db, const Period* period) {
  if (!period) return read_event_groups(db);
  ensure_period_rollups(db);
  return read_current_event_groups(db, *period);
}

std::vector<EventGroup> read_current_event_groups(Db& db, const Period& period) {
  GroupSums sums(db);
  const UtcSpans spans = utc_spans(period.from_utc, period.to_utc);
  if (spans.days) {
    sums.add_rows(
        "SELECT source, model, model_null, data_origin, cache_hit, day, events, input_tokens, "
        "output_tokens FROM event_rollup WHERE day >= ?1 AND day < ?2",
        {spans.days->first, spans.days->second});
  }
  for (const auto& [from, to] : spans.hours) {
    sums.add_rows(
        "SELECT source, model, model_null, data_origin, cache_hit, hour, events, input_tokens, "
        "output_tokens FROM event_hour_rollup WHERE hour >= ?1 AND hour < ?2",
        {from, to});
  }
  return sums.take();
}

void ModelUsage::add(const EventGroup& g) {
  ti += g.input_tokens;
  t_out += g.output_tokens;
  if (g.cache_hit > 0) {
    input_hit += g.input_tokens;
    cache_hit_events += g.events;
  } else if (g.cache_hit == 0) {
    input_miss += g.input_tokens;
  }
  events += g.events;
}

Json ModelUsage::row() const {
  return Json{{"model", model ? Json(*model) : Json()},
              {"ti", ti},
              {"t_out", t_out},
              {"input_hit", input_hit},
              {"input_miss", input_miss}};
}

std::vector<ModelUsage> usage_by_model(const std::vector<EventGroup>& groups) {
  return group_by<ModelKey>(
      groups, [](const EventGroup& g) { return g.model; },
      [](ModelUsage& u, const EventGroup& g) { u.model = g.model; });
}

std::vector<ModelUsage> usage_by_model_and_source(const std::vector<EventGroup>& groups) {
  return group_by<std::pair<ModelKey, std::string>>(
      groups, [](const EventGroup& g) { return std::pair(g.model, g.source); },
      [](ModelUsage& u, const EventGroup& g) {
        u.model = g.model;
        u.source = g.source;
      });
}

std::vector<ModelUsage> usage_by_source(const std::vector<EventGroup>& groups) {
  return group_by<std::string>(
      groups, [](const EventGroup& g) { return g.source; },
      [](ModelUsage& u, const EventGroup& g) { u.source = g.source; });
}

double priced_cost(const ModelUsage& usage, const PricingSettings& settings) {
  return cost_breakdown_from_row(usage.row(), settings).cost_cny;
}

std::vector<SourceCost> priced_sources(const std::vector<EventGroup>& groups,
                                       const PricingSettings& settings) {
  std::map<std::string, double> cost;
  for (const ModelUsage& m : usage_by_model_and_source(groups)) {
    cost[m.source] += priced_cost(m, settings);
  }
  std::vector<SourceCost> out;
  for (ModelUsage& s : usage_by_source(groups)) {
    const double c = cost[s.source];
    out.push_back({std::move(s), c});
  }
  return out;
}

}  // namespace abacor::views
