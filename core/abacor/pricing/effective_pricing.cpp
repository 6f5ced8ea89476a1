/*
 * Turns a model name into the price used for it by layering a stored user override and evidence of
 * vendor billing over the built-in registry record. Both resolvers look up the record first and
 * end in the same merge step, so they apply the same rules. One reads the store for a single
 * model, while the other works on a snapshot that load_pricing_settings gathers once for many
 * rows. An override read that fails is logged and treated as no override, but a failed read of API
 * usage reaches the caller.
 */
#include "abacor/pricing/effective_pricing.h"

#include "abacor/log.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/store/rows.h"

namespace abacor {

namespace {

EffectivePricing effective_pricing(const PriceSpec& rec, const PricingOverride* ovr,
                                   const PricingSettings::ApiVerified* api, double rate) {
  std::string currency(rec.currency);
  std::optional<double> hit = rec.input_cache_hit_per_m;
  // A record without cache tiers has a single input price, and it serves as the miss price from
  // here on.
  std::optional<double> miss =
      rec.has_cache_tiers() ? rec.input_cache_miss_per_m : std::optional<double>(rec.input_per_m);
  double output = rec.output_per_m;
  std::string source = "official";
  std::string label(rec.source_label);
  if (ovr) {
    if (!ovr->currency.empty()) currency = ovr->currency;
    // The general input price goes in first so that a specific miss price can replace it below: an
    // override with input 2 and miss 3 ends with miss 3.
    if (ovr->input_per_m) miss = ovr->input_per_m;
    if (ovr->output_per_m) output = *ovr->output_per_m;
    if (ovr->input_cache_hit_per_m) hit = ovr->input_cache_hit_per_m;
    if (ovr->input_cache_miss_per_m) miss = ovr->input_cache_miss_per_m;
    source = "user_override";
    label = ovr->source_note && !ovr->source_note->empty() ? *ovr->source_note : "用户自定义";
  }
  // Runs after the override, so a model with both reports "api_verified" while its override prices
  // stay in force. A total of 0 is no evidence.
  if (api && api->total_cost > 0) {
    // Vendor billing exists for the model; prices stay as they are.
    source = "api_verified";
    label = "API 直连验证 · " + api->latest_date.value_or("");
  }
  const double miss_value = miss.value_or(0.0);
  // An output price alone is not enough; some input price must be known too, and a cache-hit price
  // of 0 counts as known.
  const bool configured = output > 0 && (miss_value > 0 || rec.has_cache_tiers() ||
                                         (hit.has_value() && *hit >= 0));
  const bool needs_config = !configured && rec.needs_user_config;

  EffectivePricing p;
  p.model_id = rec.model_id;
  p.display_name = rec.display_name;
  p.vendor = rec.vendor;
  p.region = rec.region;
  p.category = rec.category;
  p.currency = currency;
  p.input_cache_hit_per_m = hit;
  // A miss price that is zero or absent after the merge falls back to the one the record works out
  // itself.
  p.input_cache_miss_per_m = miss_value != 0 ? miss_value : rec.effective_input_miss();
  p.output_per_m = output;
  // Judged on the merged prices, so a hit price from an override is enough to make a flat-priced
  // model tiered.
  p.has_cache_tiers = hit.has_value() && miss.has_value();
  p.source = source;
  p.source_label = label;
  p.source_url = rec.source_url;
  p.verified_date = rec.verified_date;
  p.needs_user_config = needs_config && !configured;
  p.configured = configured;
  p.usd_to_cny = rate;
  return p;
}

// A field that is missing or of another type keeps its default; a cost left at 0 then means the
// model is not marked as verified.
PricingSettings::ApiVerified api_verified_from_summary(const Json& summary) {
  PricingSettings::ApiVerified v;
  if (summary.contains("total_cost") && summary["total_cost"].is_number()) {
    v.total_cost = summary["total_cost"].get<double>();
  }
  if (summary.contains("latest_date") && summary["latest_date"].is_string()) {
    v.latest_date = summary["latest_date"].get<std::string>();
  }
  return v;
}

}  // namespace

Json EffectivePricing::to_json() const {
  return Json{{"model_id", model_id},
              {"display_name", display_name},
              {"vendor", vendor},
              {"region", region},
              {"category", category},
              {"currency", currency},
              {"input_cache_hit_per_m", json_or_null(input_cache_hit_per_m)},
              {"input_cache_miss_per_m", input_cache_miss_per_m},
              {"output_per_m", output_per_m},
              {"has_cache_tiers", has_cache_tiers},
              {"source", source},
              {"source_label", source_label},
              {"source_url", source_url},
              {"verified_date", verified_date},
              {"needs_user_config", needs_user_config},
              {"configured", configured},
              {"usd_to_cny", usd_to_cny}};
}

PricingSettings load_pricing_settings(Db* conn) {
  auto load = [](Db& db) {
    PricingSettings s;
    s.usd_to_cny = get_usd_to_cny(db);
    // Only the overrides are guarded: on failure the map stays empty and loading goes on, while an
    // error in the usage query below leaves the function.
    try {
      s.overrides = read_pricing_overrides(db);
    } catch (const std::exception& e) {
      log::get("abacor.pricing")->warn("pricing overrides unreadable: {}", e.what());
    }
    // Per model, the first currency group in ascending order, as the
    // model's API usage summary reports it.
    SQLite::Statement q(db,
                        "SELECT model_id, SUM(cost_amount), MAX(record_date) "
                        "FROM api_usage_records GROUP BY model_id, cost_currency "
                        "ORDER BY model_id, cost_currency");
    while (q.executeStep()) {
      const std::string id = q.getColumn(0).getString();
      // A model billed in both CNY and USD yields two rows, CNY first; the USD row is skipped
      // here, and the two sums are never added together.
      if (s.api_verified.count(id)) continue;
      PricingSettings::ApiVerified v;
      // SUM gives NULL when every cost in the group is NULL.
      v.total_cost = q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble();
      v.latest_date = column_text(q, 2);
      s.api_verified.emplace(id, std::move(v));
    }
    return s;
  };
  if (conn) return load(*conn);
  Db db = get_db();
  return load(db);
}

std::optional<EffectivePricing> resolve_effective_pricing(
    std::optional<std::string_view> model_name, const PricingSettings& settings) {
  const PriceSpec* rec = get_price_spec(model_name);
  if (!rec) return std::nullopt;
  // Both maps are searched by the registry id and not by the caller's name, so an alias finds the
  // override saved under the id.
  const auto o = settings.overrides.find(rec->model_id);
  const auto a = settings.api_verified.find(rec->model_id);
  return effective_pricing(*rec, o == settings.overrides.end() ? nullptr : &o->second,
                           a == settings.api_verified.end() ? nullptr : &a->second,
                           settings.usd_to_cny);
}

std::optional<EffectivePricing> resolve_effective_pricing(
    std::optional<std::string_view> model_name) {
  // Resolved before the store is opened, so an unknown name costs no connection.
  const PriceSpec* rec = get_price_spec(model_name);
  if (!rec) return std::nullopt;
  const std::string id(rec->model_id);
  // One connection for the three reads; the override and rate readers keep
  // their own failure rules, API usage errors reach the caller.
  Db db = get_db();
  std::optional<PricingOverride> ovr;
  try {
    ovr = read_pricing_override(db, id);
  } catch (const std::exception& e) {
    log::get("abacor.pricing")->warn("pricing override unreadable: {}", e.what());
  }
  const double rate = get_usd_to_cny(db);
  const auto summary = get_api_usage_summary(db, id);
  std::optional<PricingSettings::ApiVerified> api;
  if (summary) api = api_verified_from_summary(*summary);
  return effective_pricing(*rec, ovr ? &*ovr : nullptr, api ? &*api : nullptr, rate);
}

std::optional<Json> get_api_verified_usage(const std::string& model_id) {
  return get_api_usage_summary(model_id);
}

}  // namespace abacor
