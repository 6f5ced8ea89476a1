/*
 * Limits event groups and bill figures computed over all devices to a device slice. A subtracting
 * slice takes its rows away from the given figures, while the other kind builds the figures from
 * its rows alone. Both functions first add the rows up under the keys of the target figures and
 * then merge them with a sign. For the bill, the totals are rebuilt last from the models that
 * remain, so they agree with the model list.
 */
#include "abacor/views/device_filter.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>

#include "abacor/pricing/bill_cost.h"
#include "abacor/util/numbers.h"

namespace abacor::views {

namespace {

using GroupKey = std::tuple<std::string, std::optional<std::string>, std::string, std::int64_t>;

// Leaves `recent` out, so groups that differ only in that flag fall together. As a map key it also
// gives the output order: source, then model with null first, then origin and cache code.
GroupKey key_of(const EventGroup& g) { return {g.source, g.model, g.data_origin, g.cache_hit}; }

BillTokens negated(BillTokens t) {
  // Works on the by-value copy. A count missing from this list would keep its sign and be added
  // where it should be taken away.
  for (auto* v : {&t.events, &t.input_tokens, &t.output_tokens, &t.cache_read_tokens, &t.write_5m_tokens,
                  &t.write_1h_tokens}) {
    *v = -*v;
  }
  return t;
}

// A sum left over from taking a part away: a rounding remainder is zero.
double settled(double v) { return std::abs(v) < 1e-9 ? 0.0 : v; }

// What the slice's rows of one model add up to, kept unsigned; the sign is applied only on merging
// into the figures.
struct ModelPart {
  BillTokens tokens;
  double cost = 0.0;
  std::map<std::string, double> by_source;
  std::map<std::string, BillTokens> tokens_by_source;
  std::map<std::string, double> by_day;
};

}  // namespace

std::vector<EventGroup> device_groups(const std::vector<EventGroup>& all, const sync::DeviceSlice& slice) {
  std::map<GroupKey, EventGroup> groups;
  // Without subtraction the given groups are not used at all, and the map starts empty.
  if (slice.subtract) {
    for (const EventGroup& g : all) {
      auto [it, fresh] = groups.try_emplace(key_of(g), g);
      if (!fresh) {
        it->second.events += g.events;
        it->second.input_tokens += g.input_tokens;
        it->second.output_tokens += g.output_tokens;
      }
    }
  }
  const std::int64_t sign = slice.subtract ? -1 : 1;
  for (const sync::DeviceRollupRow& r : slice.rows) {
    EventGroup g;
    g.source = r.bill.source;
    g.model = r.bill.model;
    g.data_origin = r.data_origin;
    g.cache_hit = r.cache_hit;
    // A key met for the first time starts from the zero counts of `g`; an existing group is
    // changed in place. With 10 events stored and a row of 4, subtraction leaves 6.
    auto& into = groups.try_emplace(key_of(g), g).first->second;
    into.events += sign * r.bill.events;
    into.input_tokens += sign * r.bill.input_tokens;
    into.output_tokens += sign * r.bill.output_tokens;
  }
  std::vector<EventGroup> out;
  for (auto& [key, g] : groups) {
    // Groups whose events cancel out are dropped, as the store's own group reader does.
    if (g.events != 0) out.push_back(std::move(g));
  }
  return out;
}

void limit_bill_to_devices(BillFigures& f, const sync::DeviceSlice& slice, Db& db) {
  const BillSettings settings = load_bill_settings(&db);
  std::map<std::optional<std::string>, std::unique_ptr<BillModelPricer>> pricers;
  std::map<std::optional<std::string>, ModelPart> parts;
  for (const sync::DeviceRollupRow& r : slice.rows) {
    // One pricer per model serves all of its rows, and its source and label are read again below.
    auto& pricer = pricers[r.bill.model];
    if (!pricer) pricer = std::make_unique<BillModelPricer>(r.bill.model, settings);
    const double cost = pricer->cost_cny(r.bill);
    ModelPart& p = parts[r.bill.model];
    p.tokens.add(r.bill);
    p.cost += cost;
    p.by_source[r.bill.source] += cost;
    p.tokens_by_source[r.bill.source].add(r.bill);
    // The first ten characters are the day; an hour text shorter than that adds to no day.
    if (r.bill.hour.size() >= 10) p.by_day[r.bill.hour.substr(0, 10)] += cost;
  }
  if (!slice.subtract) {
    // Only the slice: the models of all devices give their names and prices.
    std::vector<BillModel> models;
    for (auto& [model, p] : parts) {
      BillModel m;
      // A model the figures do not know starts from a default BillModel.
      if (const BillModel* known = f.find(model)) m = *known;
      const BillModelPricer& pricer = *pricers[model];
      m.model = model;
      m.source = pricer.source();
      m.label = pricer.label();
      m.tokens = BillTokens{};
      m.cost_cny = 0.0;
      m.cost_by_source.clear();
      models.push_back(std::move(m));
    }
    f.models = std::move(models);
  }
  const double sign = slice.subtract ? -1.0 : 1.0;
  if (!slice.subtract) {
    f.cost_by_source.clear();
    f.tokens_by_source.clear();
    f.cost_by_day.clear();
  }
  for (BillModel& m : f.models) {
    const auto it = parts.find(m.model);
    // When subtracting, a model without rows in the slice keeps its figures.
    if (it == parts.end()) continue;
    const ModelPart& p = it->second;
    m.tokens.add(slice.subtract ? negated(p.tokens) : p.tokens);
    // For example, 0.1 + 0.2 − 0.3 leaves about 5.6e-17, which is below 1e-9 and stored as 0.0.
    m.cost_cny = settled(m.cost_cny + sign * p.cost);
    for (const auto& [src, cost] : p.by_source) {
      m.cost_by_source[src] = settled(m.cost_by_source[src] + sign * cost);
      f.cost_by_source[src] = settled(f.cost_by_source[src] + sign * cost);
    }
    for (const auto& [src, t] : p.tokens_by_source) f.tokens_by_source[src].add(slice.subtract ? negated(t) : t);
    for (const auto& [day, cost] : p.by_day) f.cost_by_day[day] = settled(f.cost_by_day[day] + sign * cost);
  }
  // The formula's terms are those of all devices: a limited view shows its own sum.
  for (BillModel& m : f.models) {
    if (parts.contains(m.model)) m.formula = "账单估算(¥) = 所选设备的调用按各自时间的价格计 = ¥" + float_text(round_half_even(m.cost_cny, 4));
  }
  std::erase_if(f.models, [](const BillModel& m) { return m.tokens.events == 0; });
  std::erase_if(f.tokens_by_source, [](const auto& e) { return e.second.events == 0; });
  // Runs after the token map is pruned, since that map decides which sources remain.
  std::erase_if(f.cost_by_source, [&](const auto& e) { return !f.tokens_by_source.contains(e.first); });
  std::stable_sort(f.models.begin(), f.models.end(),
                   [](const BillModel& a, const BillModel& b) { return a.cost_cny > b.cost_cny; });
  f.total_cny = 0.0;
  f.reference_cny = 0.0;
  f.unpriced_models = 0;
  f.tokens = BillTokens{};
  for (const BillModel& m : f.models) {
    f.total_cny += m.cost_cny;
    f.tokens.add(m.tokens);
    if (m.source == BillPriceSource::reference) f.reference_cny += m.cost_cny;
    if (m.source == BillPriceSource::reference || m.source == BillPriceSource::needs_user_config) {
      ++f.unpriced_models;
    }
  }
}

std::optional<sync::DeviceSlice> device_slice_of(Db& db, const std::optional<sync::DeviceFilter>& filter,
                                                 const Period* period) {
  // nullopt means no limit at all, unlike a slice without rows.
  if (!filter) return std::nullopt;
  return sync::read_device_slice(db, *filter, period);
}

}  // namespace abacor::views
