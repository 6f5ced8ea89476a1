/*
 * Checks what a call costs in yuan, from its model name to the final amount. A pricer is built
 * from a name and the settings, which fixes where its prices come from; each rollup row then
 * supplies the hour, the prompt bracket and the token counts. The user's own prices are tried
 * ahead of the built-in catalogue, then the registry, and last a reference price. The later tests
 * cover what this rests on: the normalising of names and the parsing of the catalogue.
 */
#include "abacor/pricing/bill_cost.h"

#include <gtest/gtest.h>

#include <cmath>

#include "abacor/pricing/model_names.h"
#include "abacor/pricing/price_catalogue.h"

namespace abacor {
namespace {

// Yuan per dollar. The settings and the expected amounts share it, so a dollar price is converted
// at the same rate on both sides.
constexpr double RATE = 7.25;

// One rollup row as the store keys it: its bracket from the call's whole prompt.
BillRollupRow row(const char* model, const char* source, const char* hour, std::int64_t input,
                  std::int64_t read = 0, std::int64_t write_5m = 0, std::int64_t output = 0,
                  std::int64_t write_1h = 0) {
  // The hour is in UTC and may be empty for an undated call. The 1-hour writes come after the
  // output in the parameter list, so callers must pass the output to reach them.
  BillRollupRow r;
  r.hour = hour;
  r.source = source;
  r.model = model;
  // Input that already includes cache reads must not have them added again. For claude the parts
  // are summed: 1000 + 250,000 + 10,000 gives 261,000, above 200K, while with 100,000 read the sum
  // is 111,000 and stays below.
  r.bracket = tier_bracket(source_input_includes_cache(source) ? input : input + read + write_5m + write_1h);
  r.events = 1;
  r.input_tokens = input;
  r.output_tokens = output;
  r.cache_read_tokens = read;
  r.write_5m_tokens = write_5m;
  r.write_1h_tokens = write_1h;
  return r;
}

// Holds no user prices or overrides, so only the built-in sources can answer.
BillSettings plain_settings() {
  BillSettings s;
  s.pricing.usd_to_cny = RATE;
  return s;
}

// Each call priced as its vendor lists it (prices-2027 notes, USD per
// million unless CNY).
TEST(BillCost, RealModelNamesArePricedAsTheirVendorsListThem) {
  struct Case {
    const char* what;
    BillRollupRow r;
    // Compared along with the amount, so a right sum from the wrong price list still fails.
    BillPriceSource source;
    const char* currency;
    double amount;  // in `currency`
  };
  // Beijing is eight hours ahead of the row's hour, so 02 is 10:00 there and 12 is 20:00. The
  // DeepSeek peak call bills 600,000 fresh tokens, since 400,000 of the million were cache reads:
  // 0.264 + 0.0056 + 0.132 = 0.4016 USD, and half of that, 0.2008, off-peak. A tier reprices the
  // whole request, not just the tokens above its threshold.
  const Case cases[] = {
      {"dated Sonnet 4.5 snapshot below the long-context tier",
       row("claude-sonnet-4-5-20250929", "claude", "2026-05-01 10", 1000, 100'000, 10'000, 2000),
       BillPriceSource::catalogue, "USD", (1000 * 3 + 100'000 * 0.3 + 10'000 * 3.75 + 2000 * 15) / 1e6},
      {"the same call with 250K cached: the whole request at the >200K tier",
       row("claude-sonnet-4-5-20250929", "claude", "2026-05-01 10", 1000, 250'000, 10'000, 2000),
       BillPriceSource::catalogue, "USD", (1000 * 6 + 250'000 * 0.6 + 10'000 * 7.5 + 2000 * 22.5) / 1e6},
      {"1-hour writes at their own rate",
       row("claude-opus-4-6", "claude", "2026-05-01 10", 0, 0, 0, 0, 1'000'000), BillPriceSource::catalogue,
       "USD", 10.0},
      {"DeepSeek at peak (Thursday 10:00 Beijing); Continue's input includes its cache reads",
       row("deepseek-v4-flash", "continue", "2026-08-20 02", 1'000'000, 400'000, 0, 100'000),
       BillPriceSource::catalogue, "USD", (600'000 * 0.44 + 400'000 * 0.014 + 100'000 * 1.32) / 1e6},
      {"the same call off-peak (20:00 Beijing) at half price",
       row("deepseek-v4-flash", "continue", "2026-08-20 12", 1'000'000, 400'000, 0, 100'000),
       BillPriceSource::catalogue, "USD", (600'000 * 0.22 + 400'000 * 0.007 + 100'000 * 0.66) / 1e6},
      {"a Saturday is off-peak all day",
       row("deepseek-v4-flash", "continue", "2026-08-22 02", 1'000'000, 0, 0, 0), BillPriceSource::catalogue,
       "USD", 0.22},
      {"deepseek-chat before V4 (V3.2 prices)", row("deepseek-chat", "cursor", "2026-03-01 10", 1'000'000, 0, 0, 1'000'000),
       BillPriceSource::catalogue, "USD", 0.28 + 0.42},
      {"deepseek-chat after V4 arrived", row("deepseek-chat", "cursor", "2026-05-01 10", 1'000'000, 0, 0, 1'000'000),
       BillPriceSource::catalogue, "USD", 0.14 + 0.28},
      {"deepseek-flash in CNY from September, Monday 10:00 Beijing (peak)",
       row("deepseek-flash", "cursor", "2026-10-12 02", 1'000'000), BillPriceSource::catalogue, "CNY", 2.0},
      {"the same at 13:00 Beijing, the lunch break (off-peak)",
       row("deepseek-flash", "cursor", "2026-10-12 05", 1'000'000), BillPriceSource::catalogue, "CNY", 1.0},
      {"gpt-5 is gpt-5, not the longest id that contains it", row("gpt-5", "cursor", "2026-05-01 10", 1'000'000),
       BillPriceSource::catalogue, "USD", 1.25},
      {"glm-4.7 is glm-4.7, not glm-4.7-flash", row("glm-4.7", "cursor", "2026-05-01 10", 1'000'000),
       BillPriceSource::catalogue, "USD", 0.6},
      {"gateway prefixes and dotted versions", row("openrouter/anthropic/claude-opus-4.6", "cursor", "2026-05-01 10", 1'000'000),
       BillPriceSource::catalogue, "USD", 5.0},
      {"Qwen's whole request at its 32K-128K tier, in CNY",
       row("qwen3-coder-plus", "cursor", "2026-05-01 10", 50'000, 0, 0, 1000), BillPriceSource::catalogue, "CNY",
       (50'000 * 6 + 1000 * 24) / 1e6},
      {"a variant the registry resolves to a listed model takes that model's list price",
       row("claude-opus-4-8-thinking", "claude", "2026-05-01 10", 1'000'000, 0, 0, 1'000'000),
       BillPriceSource::catalogue, "USD", 5.0 + 25.0},
      {"a registered model the catalogue does not list keeps the registry's price",
       row("mistral-large", "cursor", "2026-05-01 10", 1'000'000, 0, 0, 1'000'000), BillPriceSource::registry, "USD",
       8.0},
      {"a name nothing knows takes the reference price", row("my-local-llm", "cursor", "2026-05-01 10", 1'000'000, 0, 0, 1'000'000),
       BillPriceSource::reference, "USD", 18.0},
      {"an undated call takes the latest period", row("deepseek-chat", "cursor", "", 1'000'000),
       BillPriceSource::catalogue, "USD", 0.14},
  };
  const BillSettings settings = plain_settings();
  for (const Case& c : cases) {
    // The name alone decides the source. The period and the tier depend on the row, so they are
    // settled when a row is priced.
    const BillModelPricer pricer(c.r.model, settings);
    EXPECT_EQ(pricer.source(), c.source) << c.what;
    EXPECT_EQ(pricer.prices_of(c.r).currency, c.currency) << c.what;
    // The std::string makes this compare text; two bare char pointers would compare addresses.
    const double cny = std::string(c.currency) == "CNY" ? c.amount : c.amount * RATE;
    EXPECT_NEAR(pricer.cost_cny(c.r), cny, 1e-9) << c.what;
  }
}

TEST(BillCost, TheUsersOwnPricesComeFirst) {
  BillSettings settings = plain_settings();
  UserModelPrice glm;
  glm.model = "glm-4.7";
  glm.currency = "CNY";
  glm.input_per_m = 2.0;
  glm.cache_read_per_m = 0.5;
  glm.output_per_m = 8.0;
  glm.source_note = "合同价";
  // Filed under the plain lower-case id, while the lookup below uses capitals and a vendor prefix
  // and must still find it.
  settings.user_prices.emplace(glm.model, glm);
  PricingOverride sonnet;
  sonnet.model_id = "claude-sonnet-4-6";
  sonnet.currency = "USD";
  sonnet.input_per_m = 1.0;
  sonnet.output_per_m = 5.0;
  settings.pricing.overrides.emplace(sonnet.model_id, sonnet);
  // Its id contains gpt-5, so it would be picked up if names were matched by resemblance.
  PricingOverride codex;
  codex.model_id = "gpt-5.2-codex";
  codex.currency = "USD";
  codex.input_per_m = 100.0;
  codex.output_per_m = 100.0;
  settings.pricing.overrides.emplace(codex.model_id, codex);

  const BillModelPricer user(std::string("Z-AI/GLM-4.7"), settings);
  EXPECT_EQ(user.source(), BillPriceSource::user_price);
  EXPECT_EQ(user.label(), "用户设定 · 合同价");
  // These prices are in yuan, so no rate applies. The cursor source counts cache reads apart from
  // its input, so both millions are billed in full: 2.0 + 0.5 + 8.0 = 10.5.
  EXPECT_NEAR(user.cost_cny(row("Z-AI/GLM-4.7", "cursor", "2026-05-01 10", 1'000'000, 1'000'000, 0, 1'000'000)),
              2.0 + 0.5 + 8.0, 1e-9);

  // An override of the id the name names exactly wins over the catalogue;
  // one of an id it only resembles does not.
  const BillModelPricer overridden(std::string("claude-sonnet-4-6-20260101"), settings);
  // The date at the end of the name is dropped, which leaves exactly the overridden id.
  EXPECT_EQ(overridden.source(), BillPriceSource::user_override);
  // The row's own model name plays no part; the pricer keeps to the name it was built with.
  EXPECT_NEAR(overridden.cost_cny(row("x", "claude", "2026-05-01 10", 1'000'000)), 1.0 * RATE, 1e-9);
  const BillModelPricer gpt5(std::string("gpt-5"), settings);
  EXPECT_EQ(gpt5.source(), BillPriceSource::catalogue);
  EXPECT_EQ(gpt5.display_name(), "GPT-5");
  EXPECT_EQ(gpt5.vendor(), "OpenAI");

  // A null model is unknown and priced at the reference price.
  const BillModelPricer none(std::nullopt, settings);
  EXPECT_EQ(none.source(), BillPriceSource::reference);
  EXPECT_EQ(none.display_name(), "未知模型");
}

TEST(ModelNames, AreNormalisedWithoutGuessing) {
  // Spaces, capitals, gateway and region prefixes, a real date and a suffix after a colon are
  // removed. A dot in the version stays, so claude-sonnet-4.5 is not turned into the dashed form
  // here. Eight digits count as a date only if they can be one: 20251399 would need a month 13. A
  // name of spaces alone becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"  Claude-Sonnet-4-5-20250929 ", "claude-sonnet-4-5"},
      {"claude-opus-4-5@20251101", "claude-opus-4-5"},
      {"claude-3-7-sonnet@2025-02-19", "claude-3-7-sonnet"},
      {"gpt-5-2025-08-07", "gpt-5"},
      {"openrouter/z-ai/glm-4.7", "glm-4.7"},
      {"anthropic/claude-sonnet-4.5", "claude-sonnet-4.5"},
      {"bedrock/us.anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-5"},
      {"vertex_ai/gemini-2.5-pro", "gemini-2.5-pro"},
      {"qwen3-coder-plus:thinking", "qwen3-coder-plus"},
      {"deepseek-r1-0528", "deepseek-r1-0528"},       // a snapshot that is no date stays
      {"kimi-k2-0905-preview", "kimi-k2-0905-preview"},
      {"gpt-5", "gpt-5"},
      {"model-20251399", "model-20251399"},           // not a date
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_model_name(in), out) << in;
}

TEST(PriceCatalogue, ParsesTheBuiltInRowsAndRefusesBrokenOnes) {
  ASSERT_GT(price_catalogue().size(), 50u);
  for (const CatalogueRow& r : price_catalogue()) {
    // Names are normalised before they are looked up, so a catalogue name that normalising would
    // change could not be matched. A new row must therefore use the normalised spelling.
    for (const std::string& n : r.names) EXPECT_EQ(normalize_model_name(n), n) << "not normalised: " << n;
  }
  // A row without names, rows that are not a list, and no rows at all. Each must be refused as a
  // std::runtime_error; an exception of an unrelated type fails the test.
  const char* broken[] = {
      R"({"rows": [{"names": []}]})",
      R"({"rows": 3})",
      R"({"version": 1})",
  };
  for (const char* text : broken) EXPECT_THROW(parse_price_catalogue(text), std::runtime_error) << text;
  // A tier at a threshold the rollup does not record cannot be priced.
  std::string row =
      R"({"rows": [{"names": ["m"], "display_name": "M", "vendor": "V", "region": "international", "currency": "USD",
      "input": 1, "cache_read": null, "cache_write_5m": null, "cache_write_1h": null, "output": 2,
      "tiers": [{"above": 150000, "input": 2, "cache_read": null, "cache_write_5m": null, "cache_write_1h": null, "output": 4}],
      "tier_input": "input", "off_peak": null, "effective_from": null, "effective_to": null,
      "input_includes_cache": false, "status": "V", "source_label": "x", "source_url": "x", "checked": "2027-01-01"}]})";
  EXPECT_THROW(parse_price_catalogue(row), std::runtime_error);
  // Only the threshold changes, with six digits for six, so the row's acceptance shows that the
  // threshold alone caused the refusal.
  row.replace(row.find("150000"), 6, "200000");
  EXPECT_EQ(parse_price_catalogue(row).size(), 1u);
}

}  // namespace
}  // namespace abacor
