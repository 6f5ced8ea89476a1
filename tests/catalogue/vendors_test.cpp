/*
 * Checks that the vendor, navigation and price tables agree with each other, and that the
 * functions built on them turn a model name into a vendor, a region, prices and savings. The first
 * tests only read the fixed tables. Those about prices and connections need a TempEnv and then
 * init_db before they touch the store, because exchange rate, overrides, events and connections
 * are kept there. Expected amounts rest on the default rate of 7.25 CNY per USD until a test sets
 * another.
 */
#include "abacor/api/app.h"
#include "abacor/catalogue/nav_vendors.h"
#include "abacor/catalogue/vendors.h"

#include <set>

#include <gtest/gtest.h>

#include "abacor/store/schema.h"
#include "abacor/store/connection.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/overrides.h"
#include "abacor/pricing/effective_pricing.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

// Tells whether a key has an entry in NAV_VENDORS; the match is exact, including case.
bool is_nav_key(std::string_view key) {
  for (const auto& entry : NAV_VENDORS) {
    if (entry.key == key) return true;
  }
  return false;
}

// Compares the tables in both directions: each vendor and each model it lists must be in the
// registry, and registry models that no vendor lists must be among the named exceptions.
TEST(Catalogue, VendorTableMatchesTheRegistry) {
  std::set<std::string_view> keys;
  std::set<std::string_view> listed;
  int domestic = 0;
  for (const auto& vendor : VENDORS) {
    EXPECT_TRUE(keys.insert(vendor.key).second) << "duplicate " << vendor.key;
    EXPECT_TRUE(vendor.website.starts_with("https://")) << vendor.key;
    // Compares two truth values, so it fails both for a Chinese vendor marked international and
    // for a foreign one marked domestic.
    EXPECT_EQ(vendor.country == "China", vendor.region == "domestic") << vendor.key;
    domestic += vendor.region == "domestic";
    bool vendor_in_registry = false;
    for (const auto& spec : ALL_REGISTRY) vendor_in_registry |= spec.vendor == vendor.key;
    EXPECT_TRUE(vendor_in_registry) << vendor.key;
    for (auto id : vendor.models) {
      const PriceSpec* spec = find_registry_record(id);
      ASSERT_NE(spec, nullptr) << vendor.key << " lists " << id;
      EXPECT_EQ(spec->region, vendor.region) << id;
      listed.insert(id);
    }
    // Compares addresses, not contents: find_vendor must return the table's own entry. This would
    // also fail for a second entry with the same key.
    EXPECT_EQ(find_vendor(vendor.key), &vendor);
  }
  EXPECT_EQ(domestic, 12);
  EXPECT_EQ(VENDORS.front().key, "Anthropic");
  EXPECT_EQ(VENDORS[7].name, "Anysphere (Cursor)");
  EXPECT_EQ(VENDORS.back().key, "StepFun");
  EXPECT_EQ(find_vendor("GitHub"), nullptr);

  std::set<std::string_view> unlisted;
  for (const auto& spec : ALL_REGISTRY) {
    if (!listed.count(spec.model_id)) unlisted.insert(spec.model_id);
  }
  // A model added to the registry has to be listed under its vendor, or named here as a deliberate
  // exception.
  EXPECT_EQ(unlisted, (std::set<std::string_view>{"deepseek-v3.1", "deepseek-r1-0528",
                                                  "doubao-seed-2.0-code", "gpt-5.2-codex",
                                                  "default"}));

  // The filter keeps the order of the table, so the first and last entries can be checked by name.
  // The region is matched exactly, which is why Domestic with a capital finds none.
  const auto domestic_list = list_vendors_by_region("domestic");
  ASSERT_EQ(domestic_list.size(), 12u);
  EXPECT_EQ(domestic_list.front().key, "DeepSeek");
  EXPECT_EQ(domestic_list.back().key, "StepFun");
  EXPECT_EQ(list_vendors_by_region("international").size(), 13u);
  EXPECT_TRUE(list_vendors_by_region("Domestic").empty());
}

TEST(Catalogue, NavigationTablesAgree) {
  std::set<std::string_view> keys;
  for (const auto& entry : NAV_VENDORS) {
    EXPECT_TRUE(keys.insert(entry.key).second) << "duplicate " << entry.key;
    // The size counts bytes, so two ASCII letters pass and a single Chinese character, three bytes
    // in UTF-8, would not.
    EXPECT_EQ(entry.icon.size(), 2u) << entry.key;
    EXPECT_FALSE(entry.label.empty()) << entry.key;
  }
  std::set<std::string_view> registry_vendors;
  for (const auto& spec : ALL_REGISTRY) registry_vendors.insert(spec.vendor);
  std::set<std::string_view> mapped;
  for (const auto& entry : NAV_VENDORS) {
    // Only the two catch-all entries may lack a registry vendor, since they collect models whose
    // vendor has no entry of its own.
    if (entry.registry_vendor.empty()) {
      EXPECT_TRUE(entry.key == NAV_OTHERS_DOMESTIC || entry.key == NAV_OTHERS_INTL) << entry.key;
      continue;
    }
    EXPECT_TRUE(registry_vendors.count(entry.registry_vendor)) << entry.registry_vendor;
    // No registry vendor may belong to two navigation entries, otherwise its models would have two
    // possible places.
    EXPECT_TRUE(mapped.insert(entry.registry_vendor).second) << entry.registry_vendor;
  }
  for (auto vendor : registry_vendors) {
    // Baichuan and GitHub are the registry vendors left without an entry; the next test shows
    // their models going to the catch-all of their region.
    EXPECT_EQ(mapped.count(vendor) == 0, vendor == "Baichuan" || vendor == "GitHub") << vendor;
  }
  // The two tables are viewed as spans so that one loop can check both. A wrong nav_key here would
  // send models to a navigation entry that does not exist.
  for (const auto& table : {std::span<const NavTarget>(PRESET_TO_NAV),
                            std::span<const NavTarget>(NAV_MODEL_NEEDLES)}) {
    for (const auto& entry : table) {
      EXPECT_TRUE(is_nav_key(entry.nav_key)) << entry.match;
      EXPECT_TRUE(entry.region == "domestic" || entry.region == "international") << entry.match;
    }
  }
}

// Shows which source wins. A vendor hint counts only together with a region or a preset: microsoft
// alone is ignored for gpt-4o, but microsoft with international is kept. A known preset beats the
// model name, so claude-opus-4-8 with preset deepseek goes to deepseek, while an unknown preset
// has no effect.
TEST(Catalogue, ResolvesNavVendors) {
  const struct {
    const char* model;
    const char* vendor_key;
    const char* region;
    const char* preset;
    NavVendor expected;
  } cases[] = {
      {"cursor-small", "", "", "", {"cursor", "international"}},
      {"default", "", "", "", {"others-intl", "international"}},  // GitHub has no nav key
      {"baichuan4", "", "", "", {"others-domestic", "domestic"}},
      {"deepseek-chat", "", "", "", {"deepseek", "domestic"}},
      {"DOUBAO-SEED-2.0", "", "", "", {"volcengine", "domestic"}},
      {"auto", "", "", "", {"cursor", "international"}},
      {"flux-2-pro", "", "", "", {"bfl", "international"}},
      // Unregistered names fall to the needles, in order.
      {"my-qwen-fork", "", "", "", {"alibaba", "domestic"}},
      {"Step-Fun-9", "", "", "", {"stepfun", "domestic"}},
      {"codellama-70b", "", "", "", {"meta", "international"}},
      {"claude-3-5-sonnet", "", "", "", {"anthropic", "international"}},
      {"totally-unknown", "", "", "", {"others-intl", "international"}},
      {"", "", "", "", {"others-intl", "international"}},
      // Hints.
      {"gpt-4o", "microsoft", "", "", {"openai", "international"}},
      {"gpt-4o", "", "domestic", "", {"openai", "international"}},
      {"gpt-4o", "microsoft", "international", "", {"microsoft", "international"}},
      {"", "", "", "volcengine_online", {"volcengine", "domestic"}},
      {"claude-opus-4-8", "", "", "deepseek", {"deepseek", "domestic"}},
      {"gpt-4o", "custom", "", "anthropic", {"custom", "international"}},
      {"gpt-4o", "", "", "no-such-preset", {"openai", "international"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_nav_vendor(c.model, c.vendor_key, c.region, c.preset), c.expected)
        << c.model << " / " << c.vendor_key << " / " << c.region << " / " << c.preset;
  }
}

// Known keys take label and icon from the table, and icons need not be unique: microsoft and
// moonshot share MS. For other keys both are made from the key itself.
TEST(Catalogue, LabelsAndIconsOfNavKeys) {
  const struct {
    const char* key;
    const char* label;
    const char* icon;
  } cases[] = {
      {"alibaba", "阿里云", "AL"},
      {"microsoft", "Microsoft", "MS"},
      {"moonshot", "Moonshot", "MS"},
      {"bfl", "Black Forest", "BF"},
      {"others-intl", "其他国际", "IN"},
      {"acme-labs", "Acme Labs", "AC"},
      {"new-vendor-x", "New Vendor X", "NE"},
      {"mIXed", "Mixed", "MI"},
      {"a1b", "A1B", "A1"},
      {"x", "X", "X"},
      {"", "", ""},
      {"云厂商", "云厂商", "云厂"},
  };
  // A made-up label turns hyphens into spaces, starts each word with a capital and lowers the
  // rest, so mIXed gives Mixed; a letter after a digit also counts as a start, as in A1B. The icon
  // is the first two characters, not bytes, in capitals, or fewer if the key is shorter.
  for (const auto& c : cases) {
    EXPECT_EQ(nav_vendor_label(c.key), c.label) << c.key;
    EXPECT_EQ(nav_vendor_icon(c.key), c.icon) << c.key;
  }
}

TEST(Catalogue, ModelInfoGivesEffectivePricesInUsd) {
  TempEnv env;
  init_db();
  auto deepseek = get_model_info("deepseek-chat");
  ASSERT_TRUE(deepseek);
  // Official prices in CNY are divided by the rate: 1.0 / 7.25 for input and 2.0 / 7.25 for
  // output. Prices already in USD, as for claude-sonnet-4-6 below, stay as they are.
  EXPECT_EQ(*deepseek, (ModelInfo{"DeepSeek V4 Flash", "DeepSeek", "domestic", 1.0 / 7.25,
                                  2.0 / 7.25, "budget"}));
  auto sonnet = get_model_info("claude-sonnet-4-6");
  ASSERT_TRUE(sonnet);
  EXPECT_EQ(sonnet->input_price, 3.0);
  EXPECT_EQ(sonnet->output_price, 15.0);
  EXPECT_EQ(sonnet->category, "standard");

  // This name has no registry record and so no prices, although the navigation test above still
  // finds its vendor through a needle.
  EXPECT_FALSE(get_model_info("claude-3-5-sonnet"));
  EXPECT_FALSE(get_model_info(std::nullopt));
  EXPECT_FALSE(get_model_info(""));
  // A name that is not itself an id can still resolve to a record, here to one of OpenAI.
  EXPECT_EQ(get_vendor_for_model("gpt-4o-mini-latest"), "OpenAI");
  EXPECT_EQ(get_region_for_model("kimi-k2.7-code"), "domestic");
  EXPECT_EQ(get_vendor_for_model("nothing-like-it"), std::nullopt);

  // The rate and overrides are read on every call.
  set_usd_to_cny(8.0);
  save_pricing_override("gpt-4o", Json{{"currency", "USD"}, {"output_per_m", 12.0}});
  // Only the input price changes: 4.0 CNY at the new rate of 8 is 0.5 USD. The output price stays
  // the official 9.6 CNY and becomes 1.2 USD.
  save_pricing_override("qwen-max", Json{{"input_per_m", 4.0}});
  EXPECT_EQ(get_model_info("deepseek-chat")->output_price, 2.0 / 8.0);
  EXPECT_EQ(get_model_info("gpt-4o")->output_price, 12.0);
  EXPECT_EQ(get_model_info("gpt-4o")->input_price, 2.5);
  EXPECT_EQ(get_model_info("qwen-max")->input_price, 4.0 / 8.0);
  EXPECT_EQ(get_model_info("qwen-max")->output_price, 9.6 / 8.0);
  // Settings loaded once give the same records.
  const PricingSettings settings = load_pricing_settings();
  // Settings loaded once let a caller look up many models without reading the store each time. The
  // last name has no record, so this also compares two empty results.
  for (const char* name : {"qwen-max", "gpt-4o", "deepseek-chat", "claude-3-5-sonnet"}) {
    EXPECT_EQ(get_model_info(name, settings), get_model_info(name)) << name;
  }
}

// Adds one event of which only the model and token counts vary. A missing model is bound as SQL
// NULL, which is not the same as an empty text, so tests can cover both.
void add_event(Db& db, const std::optional<std::string>& model, std::int64_t in,
               std::int64_t out) {
  SQLite::Statement q(db,
                      "INSERT INTO events (source, timestamp, event_type, model, input_tokens, "
                      "output_tokens, cache_hit, data_origin) VALUES ('claude', "
                      "'2026-06-01T10:00:00Z', 'message', ?, ?, ?, 0, 'real')");
  if (model) q.bind(1, *model); else q.bind(1);
  q.bind(2, in);
  q.bind(3, out);
  q.exec();
}

// Values saved tokens at the model's own prices where it has them, otherwise at reference prices
// of 15 USD per million for output and 3 USD for input. At 7.25 these are 108.75 and 21.75 CNY.
TEST(Catalogue, SavingsAtModelAndReferencePrices) {
  TempEnv env;
  init_db();
  const struct {
    double tokens;
    std::optional<std::string> model;
    double output_cny;
    double input_cny;
  } cases[] = {
      {0, std::nullopt, 0.0, 0.0},
      {-5, "deepseek-chat", 0.0, 0.0},
      {1'000'000, std::nullopt, 108.75, 21.75},  // no events: reference prices
      {1'000'000, "", 108.75, 21.75},
      {1'000'000, "deepseek-chat", 2.0, 1.0},    // CNY prices as they are
      {1'000'000, "claude-sonnet-4-6", 108.75, 21.75},
      {1'000'000, "no-such-model", 108.75, 21.75},
      // 4 decimals: 1234 x 72.5 CNY/M = 0.089465, 1234 x 18.125 CNY/M = 0.02236625.
      {1234, "gpt-4o", 0.0895, 0.0224},
  };
  // The first two rows show that zero and negative token counts give 0 and not a negative saving.
  // An unknown model gets the reference prices, the same result as with no model.
  for (const auto& c : cases) {
    const auto name = c.model ? std::optional<std::string_view>(*c.model) : std::nullopt;
    const std::string label = std::to_string(c.tokens) + " " + c.model.value_or("null");
    EXPECT_EQ(estimate_savings_cny(c.tokens, name), c.output_cny) << label;
    EXPECT_EQ(estimate_input_savings_cny(c.tokens, name), c.input_cny) << label;
  }

  // An override that leaves gpt-4o unconfigured: output falls to the
  // catalogue record (price 0), input to the reference price.
  save_pricing_override("gpt-4o", Json{{"currency", "USD"}, {"output_per_m", 0.0}});
  EXPECT_EQ(estimate_savings_cny(1'000'000, "gpt-4o"), 0.0);
  EXPECT_EQ(estimate_input_savings_cny(1'000'000, "gpt-4o"), 21.75);
  // An override in another currency text is USD, as in the cost calculation.
  save_pricing_override("qwen-plus", Json{{"currency", "usd"}, {"input_per_m", 1.0},
                                          {"output_per_m", 2.0}});
  // The lower-case usd is still converted: 2.0 x 7.25 = 14.5 for output and 1.0 x 7.25 = 7.25 for
  // input. Taken as CNY, the results would be 2.0 and 1.0.
  EXPECT_EQ(estimate_savings_cny(1'000'000, "qwen-plus"), 14.5);
  EXPECT_EQ(estimate_input_savings_cny(1'000'000, "qwen-plus"), 7.25);
}

// Without a model, the price per million is an average over the stored events, with output prices
// weighted by output tokens and input prices by input tokens.
TEST(Catalogue, SavingsWithoutModelUseUsageWeightedPrices) {
  TempEnv env;
  init_db();
  {
    Db db = get_db();
    add_event(db, "deepseek-chat", 3'000'000, 600'000);
    // Brings the output of deepseek-chat to 600,000 + 400,000 = 1M without changing its 3M input,
    // so the two averages get different weights: 1 to 1 for output and 3 to 1 for input.
    add_event(db, "deepseek-chat", 0, 400'000);
    add_event(db, "claude-sonnet-4-6", 1'000'000, 1'000'000);
    add_event(db, "", 9'000'000, 9'000'000);           // no model: left out
    add_event(db, std::nullopt, 9'000'000, 9'000'000);  // likewise
    add_event(db, "gpt-4o", 0, 0);                     // no tokens: left out
  }
  // Output: 1M at 2.0 CNY and 1M at 15 USD x 7.25 = 108.75 -> 55.375 per M.
  EXPECT_EQ(estimate_savings_cny(1'000'000), 55.375);
  // Input: 3M at 1.0 CNY and 1M at 3 USD x 7.25 = 21.75 -> (3 + 21.75) / 4.
  EXPECT_EQ(estimate_input_savings_cny(1'000'000), 6.1875);
  // A changed rate is seen by the next call.
  set_usd_to_cny(8.0);
  // Only the USD part moves with the rate: (2.0 + 15 x 8) / 2 = 61.0.
  EXPECT_EQ(estimate_savings_cny(1'000'000), 61.0);
}

// Adds one connection row straight into the table. An absent key or region is stored as NULL,
// while an empty text stays empty; start-up has to treat both as missing.
void add_connection(Db& db, const std::string& model, const std::optional<std::string>& key,
                    const std::optional<std::string>& region) {
  SQLite::Statement q(db,
                      "INSERT INTO model_connections (name, model_id, vendor_key, region) "
                      "VALUES ('c', ?, ?, ?)");
  q.bind(1, model);
  if (key) q.bind(2, *key); else q.bind(2);
  if (region) q.bind(3, *region); else q.bind(3);
  q.exec();
}

TEST(Catalogue, StartUpFillsMissingNavVendorsOfConnections) {
  TempEnv env;
  init_db();
  {
    Db db = get_db();
    add_connection(db, "deepseek-chat", std::nullopt, std::nullopt);
    add_connection(db, "gpt-4o", "microsoft", "");          // alone: replaced
    add_connection(db, "gpt-4o", "microsoft", "international");  // both: kept
    // The region alone is not enough to keep the row as it is. The vendor is found from the name,
    // where qwen leads to alibaba.
    add_connection(db, "my-qwen", "", "domestic");
    add_connection(db, "baichuan4", std::nullopt, std::nullopt);
  }
  // Runs after the incomplete rows are in place, as at a start with an existing store. Rows that
  // lack a vendor or a region get both from the model; complete rows are left alone.
  api::prepare_store();
  Db db = get_db();
  // Ordering by id returns the rows as they were inserted, so each expected pair lines up with its
  // add_connection call.
  SQLite::Statement q(db, "SELECT vendor_key, region FROM model_connections ORDER BY id");
  std::vector<NavVendor> got;
  while (q.executeStep()) got.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
  EXPECT_EQ(got, (std::vector<NavVendor>{{"deepseek", "domestic"},
                                         {"openai", "international"},
                                         {"microsoft", "international"},
                                         {"alibaba", "domestic"},
                                         {"others-domestic", "domestic"}}));
}

}  // namespace
}  // namespace abacor
