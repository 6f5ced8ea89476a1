/*
 * Holds the constant vendor table and puts a CNY value on saved tokens. Catalogue lookups resolve
 * a model's effective pricing and pass it through model_info_of, which turns CNY prices into USD.
 * The savings estimates work in CNY per million tokens instead: a price function prices one model,
 * and without a model name its results are averaged over tokens per model, taken from the events
 * table or from the caller. Settings are loaded once per estimate and handed down, so one average
 * uses one exchange rate throughout.
 */
#include "abacor/catalogue/vendors.h"

#include <algorithm>
#include <cctype>

#include "abacor/pricing/price_registry.h"
#include "abacor/pricing/effective_pricing.h"
#include "abacor/util/numbers.h"

namespace abacor {
namespace {

// These arrays need static storage because each VENDORS entry keeps a span into one of them, not a
// copy. The span takes its length from the array, so an id can be added here without changing a
// count.
constexpr std::string_view ANTHROPIC[] = {"claude-opus-4-8", "claude-sonnet-4-6",
                                          "claude-haiku-4-5"};
constexpr std::string_view OPENAI[] = {"gpt-5.5", "gpt-5.4", "gpt-4o", "gpt-4o-mini", "o3",
                                       "o4-mini"};
constexpr std::string_view GOOGLE[] = {"gemini-3.1-pro", "gemini-3.5-flash", "gemini-2.5-pro",
                                       "gemini-2.5-flash"};
constexpr std::string_view XAI[] = {"grok-4.7", "grok-4.6", "grok-4.5", "grok-4", "grok-3"};
constexpr std::string_view META[] = {"llama-4-maverick", "codellama-3"};
constexpr std::string_view MISTRAL[] = {"mistral-medium-3.5", "mistral-small-4", "mistral-large",
                                        "mistral-small"};
constexpr std::string_view COHERE[] = {"command-a", "command-r-plus"};
constexpr std::string_view ANYSPHERE[] = {"cursor-auto",       "composer-2.5",
                                          "composer-2.5-fast", "cursor-composer-1",
                                          "cursor-small",      "cursor-fast"};
constexpr std::string_view MICROSOFT[] = {"mai-thinking-1", "mai-code-1-flash", "gpt-4o",
                                          "gpt-4o-mini"};
constexpr std::string_view NVIDIA[] = {"nemotron-5-70b-instruct"};
constexpr std::string_view BFL[] = {"flux-2-pro"};
constexpr std::string_view G42[] = {"jais-3.0"};
constexpr std::string_view NAVER[] = {"hyperclova-x-3"};
constexpr std::string_view DEEPSEEK[] = {"deepseek-v4-pro", "deepseek-v4-flash", "deepseek-r1"};
constexpr std::string_view ALIBABA[] = {"qwen3.6-max", "qwen3.5-max", "qwen-max", "qwen-plus",
                                        "qwen-turbo"};
constexpr std::string_view ZHIPU[] = {"glm-5.1", "glm-4-plus", "glm-4.7-flash", "glm-4-flash"};
constexpr std::string_view MOONSHOT[] = {"kimi-k2.6", "kimi-k2"};
constexpr std::string_view MINIMAX[] = {"abab7"};
constexpr std::string_view BYTEDANCE[] = {"doubao-seed-2.0-pro", "doubao-seed-2.0",
                                          "doubao-seed-1.6-flash"};
constexpr std::string_view BAICHUAN[] = {"baichuan4"};
constexpr std::string_view BAIDU[] = {"ernie-5.1", "ernie-4.5", "ernie-4.5-turbo"};
constexpr std::string_view TENCENT[] = {"hunyuan-3.5", "hunyuan-pro", "hunyuan-turbo"};
constexpr std::string_view IFLYTEK[] = {"spark-max"};
constexpr std::string_view KUNLUN[] = {"skywork-3.0"};
constexpr std::string_view STEPFUN[] = {"step-3.7-flash"};

// list_vendors_by_region compares these by exact text, so a new spelling here would leave callers
// that pass the old word with an empty list.
constexpr std::string_view INTL = "international";
constexpr std::string_view DOMESTIC = "domestic";

}  // namespace

// The size is repeated in the header's extern declaration, and both must change together. Too many
// entries fail to compile, but too few would leave entries with empty keys at the end. That
// earlier extern declaration also gives this constexpr array external linkage.
constexpr std::array<VendorInfo, 25> VENDORS = {{
    {"Anthropic", "Anthropic", INTL, "USA", "https://www.anthropic.com", ANTHROPIC},
    {"OpenAI", "OpenAI", INTL, "USA", "https://openai.com", OPENAI},
    {"Google", "Google", INTL, "USA", "https://ai.google.dev", GOOGLE},
    {"xAI", "xAI", INTL, "USA", "https://x.ai", XAI},
    {"Meta", "Meta", INTL, "USA", "https://www.llama.com", META},
    {"Mistral", "Mistral", INTL, "France", "https://mistral.ai", MISTRAL},
    {"Cohere", "Cohere", INTL, "Canada", "https://cohere.com", COHERE},
    {"Anysphere", "Anysphere (Cursor)", INTL, "USA", "https://cursor.com", ANYSPHERE},
    {"Microsoft", "Microsoft", INTL, "USA", "https://azure.microsoft.com", MICROSOFT},
    {"NVIDIA", "NVIDIA", INTL, "USA", "https://www.nvidia.com", NVIDIA},
    {"Black Forest Labs", "Black Forest Labs", INTL, "Germany", "https://bfl.ai", BFL},
    {"G42", "G42", INTL, "UAE", "https://www.g42.ai", G42},
    {"Naver", "Naver", INTL, "Korea", "https://clova.ai", NAVER},
    {"DeepSeek", "DeepSeek", DOMESTIC, "China", "https://www.deepseek.com", DEEPSEEK},
    {"Alibaba", "Alibaba", DOMESTIC, "China", "https://www.aliyun.com", ALIBABA},
    {"Zhipu", "Zhipu", DOMESTIC, "China", "https://www.zhipuai.cn", ZHIPU},
    {"Moonshot", "Moonshot", DOMESTIC, "China", "https://www.moonshot.cn", MOONSHOT},
    {"MiniMax", "MiniMax", DOMESTIC, "China", "https://www.minimaxi.com", MINIMAX},
    {"ByteDance", "ByteDance", DOMESTIC, "China", "https://www.volcengine.com", BYTEDANCE},
    {"Baichuan", "Baichuan", DOMESTIC, "China", "https://www.baichuan-ai.com", BAICHUAN},
    {"Baidu", "Baidu", DOMESTIC, "China", "https://cloud.baidu.com", BAIDU},
    {"Tencent", "Tencent", DOMESTIC, "China", "https://cloud.tencent.com/product/hunyuan", TENCENT},
    {"iFlytek", "iFlytek", DOMESTIC, "China", "https://xinghuo.xfyun.cn", IFLYTEK},
    {"Kunlun", "Kunlun", DOMESTIC, "China", "https://www.kunlun.com", KUNLUN},
    {"StepFun", "StepFun", DOMESTIC, "China", "https://www.stepfun.com", STEPFUN},
}};

// A linear scan with a case-sensitive comparison: "openai" does not find "OpenAI". The pointer
// leads into the static table, so it stays valid for the whole run and the caller must not free
// it.
const VendorInfo* find_vendor(std::string_view key) {
  // The loop variable has to be a reference: with a copy, the returned address would dangle.
  for (const auto& vendor : VENDORS) {
    if (vendor.key == key) return &vendor;
  }
  return nullptr;
}

// --- catalogue records ------------------------------------------------------

namespace {

// Turns effective pricing into a USD record and passes nullopt through. Only "CNY" prices are
// converted; any other currency is taken as USD already. At a rate of 7.2, a price of 36 CNY
// becomes 5 USD.
std::optional<ModelInfo> model_info_of(const std::optional<EffectivePricing>& pricing) {
  if (!pricing) return std::nullopt;
  double input = pricing->input_cache_miss_per_m;
  double output = pricing->output_per_m;
  if (pricing->currency == "CNY") {
    input /= pricing->usd_to_cny;
    output /= pricing->usd_to_cny;
  }
  return ModelInfo{pricing->display_name, pricing->vendor, pricing->region,
                   input,                 output,          pricing->category};
}

// SQL NULL reads as "", so the caller cannot tell a null column from an empty one.
std::string text_or_empty(const SQLite::Column& column) {
  return column.isNull() ? std::string() : column.getString();
}

}  // namespace

std::optional<ModelInfo> get_model_info(std::optional<std::string_view> model_name) {
  if (!get_price_spec(model_name)) return std::nullopt;  // no store reads for unknown names
  return model_info_of(resolve_effective_pricing(model_name));
}

// The settings are already loaded, so there is no registry check first to save store reads; an
// unresolved name comes back from the resolver as nullopt and model_info_of passes it on.
std::optional<ModelInfo> get_model_info(std::optional<std::string_view> model_name,
                                        const PricingSettings& settings) {
  return model_info_of(resolve_effective_pricing(model_name, settings));
}

// A catalogue record's vendor and region are its registry record's, so these
// two answer from the registry without the store reads of get_model_info.
std::optional<std::string> get_vendor_for_model(std::optional<std::string_view> model_name) {
  if (const PriceSpec* spec = get_price_spec(model_name)) return std::string(spec->vendor);
  return std::nullopt;
}

std::optional<std::string> get_region_for_model(std::optional<std::string_view> model_name) {
  if (const PriceSpec* spec = get_price_spec(model_name)) return std::string(spec->region);
  return std::nullopt;
}

// The entries are copied, but their views and spans still point at the static tables, so the
// copies are cheap and stay valid. An unknown region gives an empty vector.
std::vector<VendorInfo> list_vendors_by_region(std::string_view region) {
  std::vector<VendorInfo> out;
  for (const auto& vendor : VENDORS) {
    if (vendor.region == region) out.push_back(vendor);
  }
  return out;
}

// --- value of saved tokens --------------------------------------------------

namespace {

// A null name and an empty one both count as no name, which sends savings_cny to the weighted
// average.
bool given(const std::optional<std::string_view>& name) { return name && !name->empty(); }

// Output price in CNY per million tokens, from the first source that applies: configured pricing,
// then the catalogue record of a named model, then the reference price.
double output_price_per_m_cny(std::optional<std::string_view> model_name,
                              const PricingSettings& settings) {
  const double rate = settings.usd_to_cny;
  const auto pricing = resolve_effective_pricing(model_name, settings);
  if (pricing && pricing->configured) {
    // A CNY price is used as it stands and anything else is multiplied as USD: 10 USD at a rate of
    // 7.2 gives 72 CNY.
    return pricing->currency == "CNY" ? pricing->output_per_m : pricing->output_per_m * rate;
  }
  if (given(model_name)) {
    // model_info_of has already brought the price to USD whatever its currency was, so it must be
    // multiplied by the rate here without another currency check.
    if (auto info = model_info_of(pricing)) return info->output_price * rate;
  }
  return REF_OUTPUT_USD * rate;
}

// Every currency other than "CNY" is USD here, as in the cost calculation,
// so that a model's saved input is valued at the price its usage is costed at.
double input_price_per_m_cny(std::optional<std::string_view> model_name,
                             const PricingSettings& settings) {
  const double rate = settings.usd_to_cny;
  const auto pricing = resolve_effective_pricing(model_name, settings);
  if (pricing && pricing->configured) {
    const double price = pricing->input_cache_miss_per_m;
    return pricing->currency == "CNY" ? price : price * rate;
  }
  // Unconfigured pricing goes straight to the reference price; the catalogue step of
  // output_price_per_m_cny has no counterpart here.
  return REF_INPUT_USD * rate;
}

using PriceOf = double (*)(std::optional<std::string_view>, const PricingSettings&);

// The price of each model, weighted by its tokens.
double weighted_price_per_m_cny(const std::vector<std::pair<std::string, double>>& tokens_by_model,
                                PriceOf price_of, double reference_usd,
                                const PricingSettings& settings) {
  // With 3 million tokens at 10 CNY and 1 million at 2 CNY, the average is (30 + 2) / 4 = 8 CNY
  // per million.
  double weighted = 0.0;
  double total = 0.0;
  for (const auto& [model, tokens] : tokens_by_model) {
    weighted += price_of(model, settings) * tokens;
    total += tokens;
  }
  // An empty list ends here too, which avoids dividing by zero. The reference is in USD and the
  // result in CNY, hence the rate.
  if (total <= 0.0) return reference_usd * settings.usd_to_cny;
  return weighted / total;
}

// The price of each model that has `column` tokens, weighted by those tokens.
double weighted_price_per_m_cny(const char* column, PriceOf price_of, double reference_usd,
                                const PricingSettings& settings) {
  // `column` becomes part of the SQL text because a column name cannot be bound as a parameter. It
  // must stay a fixed literal from this code, as the two estimate functions pass it.
  Db db = get_db();
  // Events without a model name have no price to look up, so they are kept out of both the sum and
  // the weights. The ORDER BY fixes the order of the floating-point additions. When no event
  // qualifies, the list stays empty and the reference price applies.
  SQLite::Statement q(db, std::string("SELECT model, SUM(") + column + ") FROM events WHERE " +
                              column +
                              " > 0 AND model IS NOT NULL AND model != '' "
                              "GROUP BY model ORDER BY model");
  std::vector<std::pair<std::string, double>> tokens_by_model;
  while (q.executeStep()) {
    tokens_by_model.emplace_back(text_or_empty(q.getColumn(0)), q.getColumn(1).getDouble());
  }
  return weighted_price_per_m_cny(tokens_by_model, price_of, reference_usd, settings);
}

// The shared path of both store-based estimates. `column`, `price_of` and `reference_usd` must all
// describe the same side, input or output, or tokens of one kind would be weighted with prices of
// the other.
double savings_cny(double saved_tokens, std::optional<std::string_view> model_name,
                   const char* column, PriceOf price_of, double reference_usd) {
  // Written as a negated comparison so that NaN also returns 0.0, and placed before the settings
  // and events are read.
  if (!(saved_tokens > 0.0)) return 0.0;
  const PricingSettings settings = load_pricing_settings();
  // With a name given, the events table is not queried at all.
  const double price = given(model_name)
                           ? price_of(model_name, settings)
                           : weighted_price_per_m_cny(column, price_of, reference_usd, settings);
  // Only the final amount is rounded, not the price: 2,500,000 tokens at 8 CNY per million give
  // 20.0.
  return round_half_even(saved_tokens / 1'000'000.0 * price, 4);
}

}  // namespace

double estimate_savings_cny(double saved_tokens, std::optional<std::string_view> model_name) {
  return savings_cny(saved_tokens, model_name, "output_tokens", &output_price_per_m_cny,
                     REF_OUTPUT_USD);
}

double estimate_savings_cny_among(
    double saved_tokens, const std::vector<std::pair<std::string, double>>& output_by_model) {
  // This function does not go through savings_cny, so it repeats that guard.
  if (!(saved_tokens > 0.0)) return 0.0;
  std::vector<std::pair<std::string, double>> named;
  for (const auto& [model, tokens] : output_by_model) {
    // The same conditions as the WHERE clause of the events query; they have to stay alike for
    // both estimates to agree on the same data. A model listed twice simply adds both weights.
    if (!model.empty() && tokens > 0.0) named.emplace_back(model, tokens);
  }
  const PricingSettings settings = load_pricing_settings();
  return round_half_even(saved_tokens / 1'000'000.0 *
                             weighted_price_per_m_cny(named, &output_price_per_m_cny,
                                                      REF_OUTPUT_USD, settings),
                         4);
}

// Values the tokens at the cache-miss input price, and the average is weighted by input tokens.
double estimate_input_savings_cny(double saved_tokens,
                                  std::optional<std::string_view> model_name) {
  return savings_cny(saved_tokens, model_name, "input_tokens", &input_price_per_m_cny,
                     REF_INPUT_USD);
}

}  // namespace abacor
