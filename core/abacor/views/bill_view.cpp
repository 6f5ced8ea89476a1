/*
 * Prices the calls of the bill rollup per model and turns the result into figures, daily series
 * and JSON replies. Priced sums are kept for the whole process in `priced`, under priced_mutex.
 * compute_bill_figures first brings them to the store's state in one read transaction, then folds
 * the wanted sources and period out of them; bill_cost_by_local_day reads the same sums and relies
 * on that having run. The functions that store or delete user prices leave the kept sums alone:
 * the next computation sees the difference and prices the affected models again.
 */
#include "abacor/views/bill_view.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>

#include "abacor/money/budgets.h"
#include "abacor/pricing/cost.h"
#include "abacor/pricing/model_names.h"
#include "abacor/store/event_hour_rollup.h"
#include "abacor/util/numbers.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

// The sums of one model's calls from one source that share one set of unit
// prices (a period, a tier, peak or off-peak).
struct PriceGroup {
  std::string source;
  BillUnitPrices prices;
  BillRollupRow sums;
};

// Adds the counts only; the source, model and hour of `to` stay as they are, so a caller that
// needs a source in the sums sets it itself.
void add_sums(BillRollupRow& to, const BillRollupRow& r) {
  to.events += r.events;
  to.input_tokens += r.input_tokens;
  to.output_tokens += r.output_tokens;
  to.cache_read_tokens += r.cache_read_tokens;
  to.write_5m_tokens += r.write_5m_tokens;
  to.write_1h_tokens += r.write_1h_tokens;
}

// An amount kept in the currencies it was priced in, so that a new rate
// needs no pricing again.
struct Money {
  double usd = 0.0;
  double cny = 0.0;
  // A currency other than "CNY" is booked as USD.
  void add(const BillUnitPrices& p, double amount) { (p.currency == "CNY" ? cny : usd) += amount; }
  // With 2 USD, 3 CNY and a rate of 7 this gives 3 + 2 * 7 = 17.
  double in_cny(double rate) const { return cny + usd * rate; }
};

// A UTC day's money, and the same per hour of the day: a day of the user's
// zone takes the hours of the UTC days it overlaps.
struct DayMoney {
  Money total;
  std::array<Money, 24> hours;
  // `hour` indexes the array unchecked and must lie in 0 to 23. Total and hour take the same
  // amount, so the 24 hours add up to the day.
  void add(const BillUnitPrices& p, double amount, int hour) {
    total.add(p, amount);
    hours[static_cast<std::size_t>(hour)].add(p, amount);
  }
};

// The row's prices and its amount in their currency: nothing for a model
// that waits for a user price.
std::pair<BillUnitPrices, double> priced_row(const BillModelPricer& pricer, const BillRollupRow& r) {
  const BillUnitPrices prices = pricer.prices_of(r);
  // The prices are returned even when the amount is 0, so such rows still get a price set and
  // their tokens are still counted.
  return {prices, pricer.source() == BillPriceSource::needs_user_config ? 0.0 : bill_amount(r, prices)};
}

// One model's priced rows, kept between requests.
struct ModelAccount {
  // Optional because an account is made empty and given its pricer just after, in account_of;
  // priced() and add() need it set.
  std::optional<BillModelPricer> pricer;
  std::map<std::string, BillTokens> tokens;  // per source
  std::map<std::string, Money> money;        // per source
  std::map<std::pair<std::string, std::string>, DayMoney> days;  // per (source, UTC day)
  std::map<std::pair<std::string, std::string>, BillTokens> day_tokens;
  // The sums per (source, UTC day, price set), so that a formula lists the
  // prices a set of calls was billed at, all-time or in a period.
  std::vector<BillUnitPrices> price_sets;
  // The last part of the key is an index into price_sets, so the two must be cleared together.
  std::map<std::tuple<std::string, std::string, std::size_t>, BillRollupRow> group_sums;

  // Returns the index of an equal price set, adding the set at the end if it is new. An index
  // stays good when the vector grows, where a reference might not.
  std::size_t price_set_of(const BillUnitPrices& p) {
    const auto it = std::find(price_sets.begin(), price_sets.end(), p);
    if (it != price_sets.end()) return static_cast<std::size_t>(it - price_sets.begin());
    price_sets.push_back(p);
    return price_sets.size() - 1;
  }

  std::pair<BillUnitPrices, double> priced(const BillRollupRow& r) const { return priced_row(*pricer, r); }
  // Books one rollup row in all the sums at once. tokens and money share their source keys, days
  // and day_tokens their (source, day) keys, and later .at() lookups rely on it. Rows are added,
  // not replaced, so a row given twice counts twice.
  void add(const BillRollupRow& r) {
    const auto [prices, amount] = priced(r);
    tokens[r.source].add(r);
    money[r.source].add(prices, amount);
    if (r.hour.size() >= 10) {
      // The hour key reads "YYYY-MM-DD HH": with "17" at positions 11 and 12 the hour is 17. A key
      // that has the day but no hour goes to hour 0; a shorter one counts in the all-time sums but
      // in no day.
      const int hour = r.hour.size() >= 13 ? std::stoi(r.hour.substr(11, 2)) : 0;
      days[{r.source, r.hour.substr(0, 10)}].add(prices, amount, hour);
      day_tokens[{r.source, r.hour.substr(0, 10)}].add(r);
    }
    add_sums(group_sums[{r.source, r.hour.substr(0, 10), price_set_of(prices)}], r);
  }
  // Keeps the pricer: the caller puts the new one in first and then adds the model's rows again.
  void reset() {
    tokens.clear();
    money.clear();
    days.clear();
    day_tokens.clear();
    price_sets.clear();
    group_sums.clear();
  }
};

// The priced rollup of one store, brought forward from the journal between
// requests: new and changed events are priced alone; a changed price prices
// again only the models it touches; a new rate prices nothing.
struct PricedRollup {
  std::string store;
  bool valid = false;
  // How far into the journal the sums reach; bring_forward reads on from its last_seq.
  BillRollupMark mark;
  PricingSettings pricing;
  std::map<std::string, UserModelPrice, std::less<>> user_prices;
  std::map<std::optional<std::string>, ModelAccount> models;
};

// Guards `priced`. A std::mutex cannot be locked twice by one thread, so code that holds it must
// not call compute_bill_figures or bill_cost_by_local_day, which both lock it.
std::mutex priced_mutex;
PricedRollup priced;

// Call with priced_mutex held. The reference stays good while other models are added, since
// std::map does not move its elements; clearing the map ends it.
ModelAccount& account_of(const std::optional<std::string>& model, const BillSettings& settings) {
  auto it = priced.models.find(model);
  if (it == priced.models.end()) {
    it = priced.models.emplace(model, ModelAccount{}).first;
    it->second.pricer.emplace(model, settings);
  }
  return it->second;
}

// Brings `priced` to the store's present state, on `db` inside one read
// transaction so that the rows and the journal mark agree.
void bring_forward(Db& db, const BillSettings& settings) {
  const std::string store = db.getFilename();
  const BillRollupMark mark = read_bill_mark(db);
  // The kept sums can be carried on only if the journal still holds what came after the last row
  // taken. With 120 as the kept last_seq and a journal trimmed through 150, rows 121 to 150 are
  // gone and the whole rollup is read anew; trimmed through 120, the journal is enough. A last_seq
  // below the kept one means the numbering went back, which also forces a new read.
  const bool whole = !priced.valid || priced.store != store || priced.mark.generation != mark.generation ||
                     mark.trimmed_through > priced.mark.last_seq || mark.last_seq < priced.mark.last_seq;
  if (whole) {
    priced.models.clear();
    for (const BillRollupRow& r : read_bill_rollup(db)) account_of(r.model, settings).add(r);
  } else {
    std::set<std::optional<std::string>> repriced;
    if (!(priced.pricing == settings.pricing) || priced.user_prices != settings.user_prices) {
      for (auto& [model, account] : priced.models) {
        BillModelPricer next(model, settings);
        // Compared before `next` is moved from. The new pricer is put in either way; the sums are
        // thrown away only when the prices differ.
        const bool same = account.pricer->same_prices(next);
        account.pricer.emplace(std::move(next));
        if (same) continue;
        account.reset();
        // The rollup already holds the journalled changes, so this model is marked as repriced and
        // its journal rows are skipped below; adding them too would count them twice.
        for (const BillRollupRow& r : read_bill_rollup_model(db, model)) account.add(r);
        repriced.insert(model);
      }
    }
    for (const BillRollupRow& r : read_bill_journal(db, priced.mark.last_seq)) {
      if (!repriced.count(r.model)) account_of(r.model, settings).add(r);
    }
  }
  priced.store = store;
  priced.valid = true;
  priced.mark = mark;
  priced.pricing = settings.pricing;
  priced.user_prices = settings.user_prices;
}

// What a period takes of the priced rollup: whole UTC days from the kept
// day sums, and the hours of the days it covers in part from the rollup,
// cut as the other period readers cut it (utc_spans).
struct PeriodPart {
  std::map<std::optional<std::string>, std::vector<BillRollupRow>> edge_rows;  // per model
  // The UTC days wholly inside the period, [first, end) ("YYYY-MM-DD" texts
  // compare as the days do); empty when there is none.
  std::optional<std::pair<std::string, std::string>> days;
  bool whole_day(const std::string& day) const { return days && day >= days->first && day < days->second; }
};

// Reads the rows of the partly covered days while the caller's transaction is open and groups them
// by model; compute_bill_figures prices them later with each account's pricer.
PeriodPart period_part(Db& db, const Period& p) {
  PeriodPart part;
  const UtcSpans spans = utc_spans(p.from_utc, p.to_utc);
  part.days = spans.days;
  for (const auto& [from, to] : spans.hours) {
    for (BillRollupRow& r : read_bill_rollup_hours(db, from, to)) part.edge_rows[r.model].push_back(std::move(r));
  }
  return part;
}

// The formula of a model: its terms per price set (each period, tier or
// peak class it was billed at), the largest first, three at most shown.
std::string formula_of(const BillModel& m, std::vector<PriceGroup> groups, double rate) {
  if (m.source == BillPriceSource::needs_user_config) {
    return "⚠ " + m.display_name + " 未配置单价，请在「真实配置」填写价格";
  }
  // The same prices from several sources read as one term.
  std::vector<PriceGroup> merged;
  for (const PriceGroup& g : groups) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const PriceGroup& x) {
      // Equal unit prices stay apart when the sources differ in whether input tokens include the
      // cache, because the same input count then stands for a different billable amount.
      return x.prices == g.prices && source_input_includes_cache(x.source) == source_input_includes_cache(g.source);
    });
    if (it == merged.end()) {
      merged.push_back(g);
    } else {
      add_sums(it->sums, g.sums);
    }
  }
  auto cny = [&](const PriceGroup& g) {
    const double amount = bill_amount(g.sums, g.prices);
    return g.prices.currency == "CNY" ? amount : amount * rate;
  };
  // Compared in CNY so that groups priced in USD and in CNY are ranked on one scale.
  std::stable_sort(merged.begin(), merged.end(),
                   [&](const PriceGroup& a, const PriceGroup& b) { return cny(a) > cny(b); });
  std::string text = m.source == BillPriceSource::reference ? "账单估算(¥) ≈ " : "账单估算(¥) = ";
  const std::size_t shown = std::min<std::size_t>(merged.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) text += " + ";
    text += "(" + bill_terms_text(merged[i].sums, merged[i].prices) + ") / 1M";
    if (merged[i].prices.currency != "CNY") text += " × " + float_text(rate);
  }
  // Five price sets give three terms and a note on the other 2. The amount after "= ¥" is the
  // model's whole cost, so the terms shown need not add up to it.
  if (merged.size() > shown) {
    text += " + 另 " + std::to_string(merged.size() - shown) + " 组时段/分档价格";
  }
  return text + " = ¥" + fixed(m.cost_cny, 4) + " [" + m.label + "]";
}

}  // namespace

void BillTokens::add(const BillRollupRow& r) {
  events += r.events;
  input_tokens += r.input_tokens;
  output_tokens += r.output_tokens;
  cache_read_tokens += r.cache_read_tokens;
  write_5m_tokens += r.write_5m_tokens;
  write_1h_tokens += r.write_1h_tokens;
}

void BillTokens::add(const BillTokens& t) {
  events += t.events;
  input_tokens += t.input_tokens;
  output_tokens += t.output_tokens;
  cache_read_tokens += t.cache_read_tokens;
  write_5m_tokens += t.write_5m_tokens;
  write_1h_tokens += t.write_1h_tokens;
}

// A null model is matched by nullopt alone, not by an empty name. The pointer leads into `models`,
// so it is good only while that vector is neither changed nor destroyed.
const BillModel* BillFigures::find(const std::optional<std::string>& model) const {
  for (const BillModel& m : models) {
    if (m.model == model) return &m;
  }
  return nullptr;
}

// Works in three steps: bring the kept sums up to date, take from each model what source and
// period ask for, and build its formula from the same calls. Without a period the all-time sums
// are used; with one, whole UTC days come from the day sums and the remaining hours are priced
// from rollup rows. The lock is held to the end because the loop reads `priced` throughout and may
// add a price set to an account.
BillFigures compute_bill_figures(Db& db, const std::optional<std::string>& source, const Period* period) {
  ensure_bill_rollup(db);
  std::lock_guard lock(priced_mutex);
  BillSettings settings;
  PeriodPart part;
  {
    // Settings, kept sums and edge rows come from one snapshot; if a write fell between the reads,
    // a period's edge hours could disagree with its whole days.
    SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
    settings = load_bill_settings(&db);
    bring_forward(db, settings);
    if (period) part = period_part(db, *period);
    snapshot.commit();
  }
  const double rate = settings.pricing.usd_to_cny;
  BillFigures f;
  f.usd_to_cny = rate;
  f.legend = bill_cost_legend(rate);
  for (auto& [model, account] : priced.models) {
    BillModel m;
    m.model = model;
    // Per source: its tokens and money, all of them or the period's.
    std::map<std::string, std::pair<BillTokens, Money>> taken;
    if (!period) {
      for (const auto& [src, tokens] : account.tokens) taken[src] = {tokens, account.money.at(src)};
    } else {
      for (const auto& [key, day] : account.days) {
        if (!part.whole_day(key.second)) continue;
        const Money& money = day.total;
        auto& [tokens, sum] = taken[key.first];
        tokens.add(account.day_tokens.at(key));
        sum.usd += money.usd;
        sum.cny += money.cny;
      }
      // Edge hours belong to days that whole_day refuses, so nothing is taken twice.
      if (const auto edge = part.edge_rows.find(model); edge != part.edge_rows.end()) {
        for (const BillRollupRow& r : edge->second) {
          const auto [prices, amount] = account.priced(r);
          taken[r.source].first.add(r);
          taken[r.source].second.add(prices, amount);
        }
      }
    }
    for (const auto& [src, pair] : taken) {
      const auto& [tokens, money] = pair;
      if (source && src != *source) continue;
      // A source can be present with no events left; it then gets no key in the per-source maps.
      if (tokens.events == 0) continue;
      const double cost = money.in_cny(rate);
      m.tokens.add(tokens);
      m.cost_cny += cost;
      m.cost_by_source[src] += cost;
      f.cost_by_source[src] += cost;
      f.tokens_by_source[src].add(tokens);
    }
    // Leaves out a model with no calls in the chosen source and period, so that it is neither
    // listed nor counted as unpriced.
    if (m.tokens.events == 0) continue;
    // A second pass, because `taken` no longer knows the days. These are UTC days. Rows whose hour
    // key holds no full day are not in them, so cost_by_day can sum to less than total_cny.
    for (const auto& [key, day] : account.days) {
      if (source && key.first != *source) continue;
      if (period && !part.whole_day(key.second)) continue;
      f.cost_by_day[key.second] += day.total.in_cny(rate);
    }
    if (period) {
      if (const auto edge = part.edge_rows.find(model); edge != part.edge_rows.end()) {
        for (const BillRollupRow& r : edge->second) {
          if ((source && r.source != *source) || r.hour.size() < 10) continue;
          const auto [prices, amount] = account.priced(r);
          f.cost_by_day[r.hour.substr(0, 10)] += prices.currency == "CNY" ? amount : amount * rate;
        }
      }
    }
    const BillModelPricer& pricer = *account.pricer;
    m.source = pricer.source();
    m.label = pricer.label();
    m.vendor = pricer.vendor();
    m.display_name = pricer.display_name();
    m.normalised = pricer.normalised();
    m.suggestion = pricer.suggestion();
    m.suggestion_exact = pricer.suggestion_exact();
    // The price sets of the calls taken: every day's, or the whole days of
    // the period and its edge hours.
    // Summed per price set and input rule in place: a long period holds
    // thousands of (source, day) entries.
    std::map<std::pair<std::size_t, bool>, PriceGroup> per_set;
    // A structured binding is captured through a reference of its own
    // (clang before 16 refuses to capture it).
    const ModelAccount& held = account;
    // Copies the prices out of the account, so a group does not depend on price_sets staying in
    // place. The first source to arrive names the group, and later ones with the same price set
    // and cache rule add to it. The sums are handed to bill_amount as a row, so they carry that
    // source too.
    auto take = [&](const std::string& src, std::size_t set, const BillRollupRow& sums) {
      const bool with_cache = source_input_includes_cache(src);
      auto [it, fresh] = per_set.try_emplace({set, with_cache});
      if (fresh) {
        it->second.source = src;
        it->second.prices = held.price_sets[set];
        it->second.sums.source = src;
      }
      add_sums(it->second.sums, sums);
    };
    for (const auto& [key, sums] : account.group_sums) {
      const auto& [src, day, set] = key;
      if ((source && src != *source) || sums.events == 0) continue;
      if (period && !part.whole_day(day)) continue;
      take(src, set, sums);
    }
    if (period) {
      if (const auto edge = part.edge_rows.find(model); edge != part.edge_rows.end()) {
        for (const BillRollupRow& r : edge->second) {
          if (source && r.source != *source) continue;
          // Priced row by row, since the hours of one day can fall under different price sets,
          // such as peak and off-peak.
          take(r.source, account.price_set_of(account.priced(r).first), r);
        }
      }
    }
    std::vector<PriceGroup> groups;
    for (auto& [key, group] : per_set) groups.push_back(std::move(group));
    m.formula = formula_of(m, std::move(groups), rate);
    // Cost at reference prices is part of total_cny and shown once more in reference_cny. A model
    // that waits for a user price adds 0 to the total but counts as unpriced.
    f.total_cny += m.cost_cny;
    f.tokens.add(m.tokens);
    if (m.source == BillPriceSource::reference) f.reference_cny += m.cost_cny;
    if (m.source == BillPriceSource::reference || m.source == BillPriceSource::needs_user_config) {
      ++f.unpriced_models;
    }
    f.models.push_back(std::move(m));
  }
  // Equal costs keep the order of the map: the null model first, then the names in text order.
  std::stable_sort(f.models.begin(), f.models.end(),
                   [](const BillModel& a, const BillModel& b) { return a.cost_cny > b.cost_cny; });
  return f;
}

BillRowPricer::BillRowPricer(BillSettings settings) : settings_(std::move(settings)), last_(pricers_.end()) {}

const BillModelPricer& BillRowPricer::pricer(const std::optional<std::string>& model) {
  // Rows mostly come model by model.
  if (last_ != pricers_.end() && last_->first == model) return last_->second;
  last_ = pricers_.find(model);
  if (last_ == pricers_.end()) last_ = pricers_.emplace(model, BillModelPricer(model, settings_)).first;
  return last_->second;
}

// Prices a single row by the same rule as the kept sums but without touching `priced`, so it takes
// no lock. pricer() changes this object's own map, though, so one object must not be used by two
// threads at once.
double BillRowPricer::cost_cny(const BillRollupRow& r) {
  const auto [prices, amount] = priced_row(pricer(r.model), r);
  return prices.currency == "CNY" ? amount : amount * settings_.pricing.usd_to_cny;
}

Json bill_headline_json(const BillFigures& f) {
  return Json{{"bill_cost_cny", money(f.total_cny)},
              {"bill_reference_cost_cny", money(f.reference_cny)},
              {"bill_unpriced_models", f.unpriced_models},
              {"bill_formula_display", f.legend}};
}

Json bill_model_json(const BillModel& m) {
  // Four decimals, the same as the amount at the end of the formula.
  return Json{{"bill_cost_cny", round_half_even(m.cost_cny, 4)},
              {"bill_price_source", bill_price_source_key(m.source)},
              {"bill_price_source_name", bill_price_source_name(m.source)},
              {"bill_price_label", m.label},
              {"bill_formula", m.formula}};
}

Json bill_models_reply() {
  Db db = open_view_db();
  const BillFigures f = compute_bill_figures(db);
  const auto user_prices = read_user_prices(db);
  Json models = Json::array();
  for (const BillModel& m : f.models) {
    Json j{{"model", m.model ? Json(*m.model) : Json()},
           {"normalised", m.normalised},
           {"display_name", m.display_name},
           {"vendor", m.vendor},
           {"events", m.tokens.events},
           {"input_tokens", m.tokens.input_tokens},
           {"output_tokens", m.tokens.output_tokens},
           {"cache_read_tokens", m.tokens.cache_read_tokens},
           {"cache_write_5m_tokens", m.tokens.write_5m_tokens},
           {"cache_write_1h_tokens", m.tokens.write_1h_tokens}};
    j.update(bill_model_json(m));
    j["suggestion"] = m.suggestion ? m.suggestion->to_json() : Json();
    j["suggestion_exact"] = m.suggestion_exact;
    // User prices are keyed by normalised name, so several stored names can show the same one. An
    // empty normalised name gets null.
    const auto own = user_prices.find(m.normalised);
    j["user_price"] = own != user_prices.end() && !m.normalised.empty() ? own->second.to_json() : Json();
    models.push_back(std::move(j));
  }
  Json reply = bill_headline_json(f);
  reply["usd_to_cny"] = f.usd_to_cny;
  reply["models"] = std::move(models);
  return reply;
}

// Spreads the kept UTC hours over the days of `zone`, keyed by (local day, vendor or source). It
// does not bring `priced` forward: compute_bill_figures must have run before, and of `figures`
// only the rate is used. Models of one vendor add up under one key.
std::map<std::pair<std::string, std::string>, double> bill_cost_by_local_day(
    const BillFigures& figures, const Period& period, const TimeZone& zone, bool by_vendor,
    const std::optional<std::string>& only_source) {
  const double rate = figures.usd_to_cny;
  // The UTC days the period overlaps: a day before its first local one, to the last.
  const std::string first_day = utc_hour_key(period.from_utc).substr(0, 10);
  // to_utc is exclusive: when the period ends exactly at midnight, one second less gives the last
  // day it covers, not the day after.
  const std::string last_day = utc_hour_key(period.to_utc - 1).substr(0, 10);
  std::map<std::pair<std::string, std::string>, double> out;
  std::lock_guard lock(priced_mutex);
  for (const auto& [model, account] : priced.models) {
    std::string vendor = by_vendor ? account.pricer->vendor() : "";
    if (by_vendor && vendor.empty()) vendor = "未识别厂商";
    for (const auto& [key, day] : account.days) {
      if (key.second < first_day || key.second > last_day) continue;
      if (only_source && key.first != *only_source) continue;
      const auto midnight = unix_seconds_of(key.second + " 00");
      if (!midnight) continue;
      const std::string& group = by_vendor ? vendor : key.first.empty() ? std::string("未知来源") : key.first;
      for (int h = 0; h < 24; ++h) {
        const Money& m = day.hours[static_cast<std::size_t>(h)];
        // Skips empty hours so that a group without money gets no entry in the result.
        if (m.usd == 0.0 && m.cny == 0.0) continue;
        const std::int64_t t = *midnight + h * 3600;
        // Each end taken to the UTC hour holding it, as the rollup's other readers do.
        if (t < period.from_utc - period.from_utc % 3600 || t >= period.to_utc - period.to_utc % 3600) continue;
        // The start of the hour decides its local day: at UTC+5:30 the hour from 18:00 UTC starts
        // at 23:30 and goes wholly to the earlier day.
        out[{zone.local_date(t), group}] += m.in_cny(rate);
      }
    }
  }
  return out;
}

// A `by` other than "vendor" is treated as "source". The figures are computed first because they
// bring `priced` to the state that bill_cost_by_local_day then reads.
Json bill_daily_reply(const Period& period, const TimeZone& zone, const std::string& by) {
  Db db = open_view_db();
  const BillFigures figures = compute_bill_figures(db, std::nullopt, &period);
  std::vector<std::string> days;
  for (std::int64_t t = period.from_utc; t < period.to_utc; t += 86'400) {
    const std::string d = zone.local_date(t + 43'200);  // noon keeps summer-time days apart
    if (days.empty() || days.back() != d) days.push_back(d);
  }
  std::map<std::string, std::size_t> day_at;
  for (std::size_t i = 0; i < days.size(); ++i) day_at[days[i]] = i;
  std::map<std::string, std::vector<double>> series;
  for (const auto& [day_key, cny] : bill_cost_by_local_day(figures, period, zone, by == "vendor")) {
    // Amounts on a local day outside the list are dropped, so total_cny is the sum over the days
    // shown.
    const auto at = day_at.find(day_key.first);
    if (at == day_at.end()) continue;
    auto& values = series[day_key.second];
    // The first amount of a series makes a slot for each day, so days without cost read 0 and the
    // series all have the length of `days`; later calls change nothing.
    values.resize(days.size(), 0.0);
    values[at->second] += cny;
  }
  std::vector<std::pair<std::string, std::vector<double>>> ordered(series.begin(), series.end());
  auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) { return sum(a.second) > sum(b.second); });
  Json list = Json::array();
  double total = 0.0;
  for (auto& [key, values] : ordered) {
    Json rounded = Json::array();
    for (double v : values) rounded.push_back(money(v));
    // Adds the unrounded sums, so the total can differ by a small amount from the rounded values
    // in the list.
    total += sum(values);
    list.push_back(Json{{"key", key}, {"values", std::move(rounded)}, {"total_cny", money(sum(values))}});
  }
  // The budget's daily pace in the period's last month.
  const double monthly = total_vendor_budget();
  const int year = std::stoi(period.until.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(period.until.substr(5, 2)));
  const auto first = std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / 1};
  // Adding months{1} carries the year, so December runs to January of the next one. In a 30-day
  // month a monthly budget of 600 gives 20 a day.
  const auto next = std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / 1 + std::chrono::months{1}};
  const double month_days = static_cast<double>((next - first).count());
  return Json{{"period", Json{{"key", period.key}, {"since", period.since}, {"until", period.until}, {"label", period.label()}}},
              {"time_zone", zone.label()},
              {"by", by == "vendor" ? "vendor" : "source"},
              {"days", days},
              {"series", std::move(list)},
              {"total_cny", money(total)},
              {"daily_budget_cny", money(monthly / month_days)},
              {"formula_display", "每日账单估算(¥) = 当日各次调用按其时间与分档计价之和；预算日均 = 月度预算合计 ÷ 当月天数"}};
}

// Lists the stored spellings with events whose normalised form is the given one. The comparison
// runs here and not in the SQL because the normalising is a C++ function. An empty normalised name
// gives an empty list, which makes save_user_model_price refuse it.
std::vector<std::string> stored_names_of(Db& db, const std::string& normalised) {
  ensure_bill_rollup(db);
  std::vector<std::string> names;
  SQLite::Statement q(db, "SELECT DISTINCT model FROM bill_rollup WHERE model_null = 0 AND events > 0");
  while (q.executeStep()) {
    std::string name = q.getColumn(0).getString();
    if (!normalised.empty() && normalize_model_name(name) == normalised) names.push_back(std::move(name));
  }
  return names;
}

// Saves a price only for a name whose calls are stored, and under its normalised form, so that it
// covers the other spellings with that form as well.
Json save_user_model_price(const std::string& name, UserModelPrice price) {
  const std::string normalised = normalize_model_name(name);
  Db db = open_view_db();
  if (stored_names_of(db, normalised).empty()) {
    return Json{{"ok", false}, {"error", "数据中没有名为「" + name + "」的模型，无法设置单价"}};
  }
  price.model = normalised;
  if (price.source_note.empty()) price.source_note = "用户填写";
  save_user_price(price);
  // Reads the price back so that the reply shows what is stored, not what was passed in.
  Db reread = open_view_db();
  const auto saved = read_user_prices(reread);
  const auto it = saved.find(normalised);
  return Json{{"ok", true}, {"model", normalised}, {"user_price", it == saved.end() ? Json() : it->second.to_json()}};
}

// Unlike saving, this does not ask whether the model has calls, so a price can still be removed
// once its events are gone.
Json delete_user_model_price(const std::string& name) {
  return Json{{"ok", true}, {"deleted", delete_user_price(normalize_model_name(name))}};
}

// Collects the suggestions of unpriced models first and writes them afterwards, when the reading
// connection is closed; the writes then share one connection.
Json adopt_price_suggestions() {
  std::vector<UserModelPrice> prices;
  Json adopted = Json::array();
  {
    Db db = open_view_db();
    const BillFigures f = compute_bill_figures(db);
    for (const BillModel& m : f.models) {
      const bool unpriced =
          m.source == BillPriceSource::reference || m.source == BillPriceSource::needs_user_config;
      // Adopts a suggestion whether or not it is exact, as suggestion_exact is not consulted here.
      // Without a normalised name there would be no key to save the price under.
      if (!unpriced || !m.suggestion || m.normalised.empty()) continue;
      const CatalogueRow& row = *m.suggestion;
      UserModelPrice p;
      p.model = m.normalised;
      p.currency = row.currency;
      p.input_per_m = row.prices.input;
      p.cache_read_per_m = row.prices.cache_read;
      // The user price's cache write field is filled from the 5-minute write price.
      p.cache_write_per_m = row.prices.cache_write_5m;
      p.output_per_m = row.prices.output;
      p.source_note = "采用公开价目建议：" + row.display_name + "（" + row.source_label + "）";
      prices.push_back(p);
      // One entry per stored name: two names with the same normalised form give two entries but
      // save under one key, so `adopted` can exceed the number of prices kept.
      adopted.push_back(Json{{"model", m.model ? Json(*m.model) : Json()}, {"suggestion", row.display_name}});
    }
  }
  if (!prices.empty()) {
    run_on_connection(nullptr, [&](Db& db) {
      for (const UserModelPrice& p : prices) save_user_price(p, &db);
    });
  }
  return Json{{"ok", true}, {"adopted", adopted.size()}, {"models", std::move(adopted)}};
}

}  // namespace abacor::views
