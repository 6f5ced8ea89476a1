/*
 * Resolves a model name to unit prices once, then applies them to rollup rows. The pricer's
 * constructor goes down the price sources and returns at the first that fits, leaving either flat
 * prices in fixed_ or a list of catalogue periods in rows_. prices_of picks the prices for a row,
 * bill_amount multiplies them with the token counts, and cost_cny converts dollar amounts at the
 * rate copied during construction. load_bill_settings has to run first, and its result can serve
 * many pricers.
 */
#include "abacor/pricing/bill_cost.h"

#include <algorithm>
#include <array>

#include "abacor/pricing/cache_cost.h"
#include "abacor/pricing/cost.h"
#include "abacor/pricing/model_names.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/util/numbers.h"

namespace abacor {

namespace {

// A double, so that dividing an integer token count keeps the fraction: 500 / PER_M is 0.0005, not
// 0.
constexpr double PER_M = 1'000'000.0;

// The registry id `name` (normalised) names exactly: an id or an alias.
std::optional<std::string_view> exact_registry_id(std::string_view name) {
  // The binary search needs ALIAS_INDEX sorted by name in string_view order. It stops at the first
  // entry not less than `name`, which may be another name, hence the equality test after it.
  const auto it = std::lower_bound(ALIAS_INDEX.begin(), ALIAS_INDEX.end(), name,
                                   [](const AliasEntry& e, std::string_view n) { return e.name < n; });
  if (it != ALIAS_INDEX.end() && it->name == name) return it->model_id;
  return std::nullopt;
}

BillUnitPrices from_effective(const EffectivePricing& p) {
  BillUnitPrices u;
  u.currency = p.currency == "CNY" ? "CNY" : "USD";
  u.input = p.input_cache_miss_per_m;
  // A missing or zero hit price falls back to the input price, so cache reads are not billed at
  // nothing. The writes are derived from input too: 3.0 gives 3.75 for five minutes and 6.0 for
  // one hour.
  u.cache_read = p.has_cache_tiers && p.input_cache_hit_per_m.value_or(0.0) != 0.0 ? *p.input_cache_hit_per_m
                                                                                   : u.input;
  u.write_5m = u.input * CACHE_WRITE_5M_FACTOR;
  u.write_1h = u.input * CACHE_WRITE_1H_FACTOR;
  u.output = p.output_per_m;
  return u;
}

// The values must follow the field order of BillUnitPrices; five of them are doubles, so a swapped
// pair would still compile.
BillUnitPrices from_catalogue(const CatalogueRow& row, const CataloguePrices& p) {
  return BillUnitPrices{row.currency, p.input, p.read_price(), p.write_5m_price(), p.write_1h_price(), p.output};
}

}  // namespace

BillSettings load_bill_settings(Db* conn) {
  BillSettings s;
  read_on_connection(conn, [&](Db& db) {
    s.pricing = load_pricing_settings(&db);
    s.user_prices = read_user_prices(db);
  });
  return s;
}

std::string_view bill_price_source_key(BillPriceSource s) {
  switch (s) {
    case BillPriceSource::user_price: return "user_price";
    case BillPriceSource::user_override: return "user_override";
    case BillPriceSource::catalogue: return "catalogue";
    case BillPriceSource::registry: return "registry";
    case BillPriceSource::needs_user_config: return "needs_user_config";
    case BillPriceSource::reference: return "reference";
  }
  return "reference";
}

std::string_view bill_price_source_name(BillPriceSource s) {
  switch (s) {
    case BillPriceSource::user_price:
    case BillPriceSource::user_override: return "用户设定";
    case BillPriceSource::catalogue: return "公开价目";
    case BillPriceSource::registry: return "官方注册表";
    case BillPriceSource::needs_user_config: return "待配置";
    case BillPriceSource::reference: return "参考价";
  }
  return "参考价";
}

// With 1000 input tokens of which 800 are cache reads, this gives 200 for a source that counts
// them inside its input, and 1000 otherwise. The result is not clamped, since a signed row must be
// able to cancel an earlier one.
std::int64_t BillModelPricer::billed_input(const BillRollupRow& r) {
  return source_input_includes_cache(r.source) ? r.input_tokens - r.cache_read_tokens : r.input_tokens;
}

double bill_amount(const BillRollupRow& r, const BillUnitPrices& p) {
  return BillModelPricer::billed_input(r) / PER_M * p.input + r.cache_read_tokens / PER_M * p.cache_read +
         r.write_5m_tokens / PER_M * p.write_5m + r.write_1h_tokens / PER_M * p.write_1h +
         r.output_tokens / PER_M * p.output;
}

// rows_ and suggestion_ compare by address, not by content. Labels and display names count as
// well, so two pricers with equal figures but different texts are not the same.
bool BillModelPricer::same_prices(const BillModelPricer& o) const {
  return source_ == o.source_ && fixed_ == o.fixed_ && rows_ == o.rows_ && label_ == o.label_ && catalogue_name_ == o.catalogue_name_ &&
         vendor_ == o.vendor_ && display_ == o.display_ && suggestion_ == o.suggestion_;
}

// Identity (vendor, display name, suggestion) is settled before the price sources are tried,
// because the early returns below would skip it. The settings are not kept, but rows_ and
// suggestion_ point at catalogue entries, which must outlive the pricer.
BillModelPricer::BillModelPricer(const std::optional<std::string>& model, const BillSettings& settings)
    : rate_(settings.pricing.usd_to_cny) {
  normalised_ = model ? normalize_model_name(*model) : std::string();
  display_ = model && !model->empty() ? *model : "未知模型";
  if (!normalised_.empty()) suggestion_ = latest_catalogue_row(normalised_);
  // Taken before the similar-name lookup below can fill suggestion_; otherwise a merely similar
  // model's row would be used to price the calls.
  suggestion_exact_ = suggestion_ != nullptr;
  const std::optional<EffectivePricing> effective =
      model ? resolve_effective_pricing(std::string_view(*model), settings.pricing) : std::nullopt;
  if (effective) {
    vendor_ = effective->vendor;
    display_ = effective->display_name;
  } else if (suggestion_) {
    vendor_ = suggestion_->vendor;
    display_ = suggestion_->display_name;
  }
  if (!suggestion_ && !normalised_.empty()) suggestion_ = similar_catalogue_row(normalised_);

  // The empty check keeps a missing model name from matching a user price stored under an empty
  // key.
  if (const auto user = settings.user_prices.find(normalised_);
      !normalised_.empty() && user != settings.user_prices.end()) {
    const UserModelPrice& p = user->second;
    source_ = BillPriceSource::user_price;
    fixed_.currency = p.currency == "USD" ? "USD" : "CNY";
    fixed_.input = p.input_per_m;
    // Here just an absent cache price falls back to input; a stored 0 stays 0, unlike in
    // from_effective. The single write price serves both cache durations.
    fixed_.cache_read = p.cache_read_per_m.value_or(p.input_per_m);
    fixed_.write_5m = p.cache_write_per_m.value_or(p.input_per_m);
    fixed_.write_1h = fixed_.write_5m;
    fixed_.output = p.output_per_m;
    label_ = "用户设定" + (p.source_note.empty() ? std::string() : " · " + p.source_note);
    // The user priced it, often from the suggestion of a similar name: its vendor is theirs.
    if (vendor_.empty() && suggestion_) vendor_ = suggestion_->vendor;
    return;
  }
  // `effective` may come from a looser match of the name, so the override applies just when the
  // name is itself an id or alias of the overridden model.
  if (const auto id = exact_registry_id(normalised_);
      id && effective && effective->configured && settings.pricing.overrides.count(*id)) {
    source_ = BillPriceSource::user_override;
    fixed_ = from_effective(*effective);
    label_ = "用户设定 · " + effective->source_label;
    return;
  }
  // The catalogue prices the name itself, or else the registry model the
  // name resolves to ("claude-opus-4-8-thinking" is billed as claude-opus-4-8).
  const CatalogueRow* listed = suggestion_exact_ ? suggestion_ : nullptr;
  catalogue_name_ = normalised_;
  if (!listed && effective) {
    if ((listed = latest_catalogue_row(effective->model_id))) catalogue_name_ = effective->model_id;
  }
  if (listed) {
    source_ = BillPriceSource::catalogue;
    vendor_ = listed->vendor;
    display_ = listed->display_name;
    // Every period of the name, so that each call finds its own.
    for (const CatalogueRow& r : price_catalogue()) {
      if (std::find(r.names.begin(), r.names.end(), catalogue_name_) != r.names.end()) rows_.push_back(&r);
    }
    label_ = "公开价目 · " + listed->source_label + " · 核对于 " + listed->checked;
    if (catalogue_name_ != normalised_) label_ += " · 按 " + listed->display_name + " 计价";
    return;
  }
  if (effective && effective->configured) {
    source_ = BillPriceSource::registry;
    fixed_ = from_effective(*effective);
    label_ = "官方注册表 · " + effective->source_label;
    return;
  }
  // fixed_ keeps its defaults here; prices_of and cost_cny test for this source before they would
  // use it.
  if (effective && effective->needs_user_config) {
    source_ = BillPriceSource::needs_user_config;
    label_ = "待配置";
    return;
  }
  source_ = BillPriceSource::reference;
  fixed_ = BillUnitPrices{"USD",           REF_INPUT_USD, REF_INPUT_USD, REF_INPUT_USD * CACHE_WRITE_5M_FACTOR,
                          REF_INPUT_USD * CACHE_WRITE_1H_FACTOR, REF_OUTPUT_USD};
  label_ = "参考价 · 未识别的模型";
}

std::string BillModelPricer::label() const { return label_; }

BillUnitPrices BillModelPricer::prices_of(const BillRollupRow& row) const {
  if (source_ == BillPriceSource::needs_user_config) return BillUnitPrices{"CNY", 0, 0, 0, 0, 0};
  if (source_ != BillPriceSource::catalogue) return fixed_;
  const std::optional<std::int64_t> t = unix_seconds_of(row.hour);
  const CatalogueRow* best = nullptr;
  if (t) {
    // rows_ keeps the catalogue's order, so where periods overlap the earlier entry wins.
    for (const CatalogueRow* r : rows_) {
      if (r->valid_at(*t)) {
        best = r;
        break;
      }
    }
  }
  // Outside every listed period (or undated): the nearest period, or the latest.
  if (!best) best = find_catalogue_row(catalogue_name_, t);
  return from_catalogue(*best, best->prices_for(t, row.bracket));
}

double BillModelPricer::cost_cny(const BillRollupRow& row) const {
  if (source_ == BillPriceSource::needs_user_config) return 0.0;
  const BillUnitPrices p = prices_of(row);
  const double amount = bill_amount(row, p);
  // Left unrounded, so that many small rows can be summed without piling up rounding errors.
  return p.currency == "CNY" ? amount : amount * rate_;
}

// Input and output terms appear even at zero, while cache terms appear just when positive.
// Negative counts show as 0.
std::string bill_terms_text(const BillRollupRow& s, const BillUnitPrices& p) {
  const char* sym = p.currency == "CNY" ? "¥" : "$";
  auto term = [&](const char* label, std::int64_t tokens, double price) {
    return std::string(label) + fmt_tokens(std::max<std::int64_t>(0, tokens)) + "×" + sym + float_text(price);
  };
  std::string text = term("输入 ", BillModelPricer::billed_input(s), p.input);
  if (s.cache_read_tokens > 0) text += " + " + term("缓存读 ", s.cache_read_tokens, p.cache_read);
  if (s.write_5m_tokens > 0) text += " + " + term("5分钟写 ", s.write_5m_tokens, p.write_5m);
  if (s.write_1h_tokens > 0) text += " + " + term("1小时写 ", s.write_1h_tokens, p.write_1h);
  return text + " + " + term("输出 ", s.output_tokens, p.output);
}

// The text spells out the order of price sources, so it has to change together with the order of
// checks in the constructor.
std::string bill_cost_legend(double rate) {
  return "账单估算(¥) = 每次调用按其时间的价格计：输入×输入单价 + 缓存读×缓存读单价 + 缓存写×缓存写单价 + "
         "输出×输出单价（长上下文按整次请求的分档计价，DeepSeek 分峰谷时段）；价格依次取用户设定、公开价目、"
         "官方注册表、参考价；美元价 × 汇率 " +
         float_text(rate);
}

}  // namespace abacor
