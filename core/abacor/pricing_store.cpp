/*
 * Decides what a model costs by layering three sources: the compiled-in registry record, the
 * user's override row and the model's API usage totals, which change only the stated source and
 * label. A logged name is first resolved to a registry id, and overrides and usage are looked up
 * by that id. The USD to CNY rate is read from app_settings, where it is set by hand or synced
 * over HTTP, and travels along in the result. The same database also holds the waste ratios and
 * the account balances. Most plain reads log a failure and return a fallback, while writes let the
 * exception reach the caller.
 */
#include "abacor/pricing_store.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

#include "abacor/connection_records.h"
#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/price_registry.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"

namespace abacor {

namespace {

constexpr const char* SETTINGS = "app_settings";
constexpr const char* KEY_RATE = "usd_to_cny";
constexpr const char* KEY_RATE_SOURCE = "usd_to_cny_source";
constexpr const char* KEY_RATE_UPDATED = "usd_to_cny_updated_at";

std::string _now() { return utc_now_z(); }

// The text as a real, as a user-facing number reader would take it: blanks
// around it allowed, nothing else. Non-finite values are not numbers here.
std::optional<double> parse_real(std::string_view text) {
  // The cast to unsigned char is required: std::isspace is undefined for negative values, which
  // the bytes of UTF-8 text can be where char is signed.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  // std::from_chars does not accept a leading plus sign, so it is dropped here. " +7.25 " thus
  // reads as 7.25.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "7.25x" stops before the x and gives nullopt, as do an empty
  // text and "1e999", which is out of range. from_chars itself accepts "inf" and "nan", hence the
  // finite check.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Keeps a stored NULL apart from 0.0, since SQLite would convert NULL to 0.0 in getDouble. For an
// override, NULL means "use the record's price" and must not turn into a price of zero.
std::optional<double> optional_real(SQLite::Statement& q, int column) {
  const auto c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

std::optional<std::string> optional_text(SQLite::Statement& q, int column) {
  const auto c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// An empty optional becomes a JSON null, so the key stays present in the output and a reader can
// tell "no value" from zero or an empty text.
Json json_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
Json json_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// override_from_row reads these columns by position, so a change of order or a new column must be
// made in both places.
constexpr const char* OVERRIDE_COLUMNS =
    "model_id, currency, input_per_m, output_per_m, input_cache_hit_per_m, "
    "input_cache_miss_per_m, source_note, updated_at";

PricingOverride override_from_row(SQLite::Statement& q) {
  PricingOverride o;
  o.model_id = q.getColumn(0).getString();
  o.currency = q.getColumn(1).getString();
  o.input_per_m = optional_real(q, 2);
  o.output_per_m = optional_real(q, 3);
  o.input_cache_hit_per_m = optional_real(q, 4);
  o.input_cache_miss_per_m = optional_real(q, 5);
  o.source_note = optional_text(q, 6);
  o.updated_at = optional_text(q, 7);
  return o;
}

std::optional<PricingOverride> read_override(Db& db, const std::string& model_id) {
  SQLite::Statement q(db, std::string("SELECT ") + OVERRIDE_COLUMNS +
                              " FROM pricing_overrides WHERE model_id = ?");
  q.bind(1, model_id);
  if (!q.executeStep()) return std::nullopt;
  return override_from_row(q);
}

// The transparent comparator std::less<> lets resolve_effective_pricing search with the registry's
// string_view ids without building a string for each lookup.
std::map<std::string, PricingOverride, std::less<>> read_overrides(Db& db) {
  std::map<std::string, PricingOverride, std::less<>> out;
  SQLite::Statement q(db, std::string("SELECT ") + OVERRIDE_COLUMNS + " FROM pricing_overrides");
  while (q.executeStep()) {
    auto o = override_from_row(q);
    // The id is copied out first because the row is moved into the map in the same call that uses
    // the id as its key.
    auto id = o.model_id;
    out.emplace(std::move(id), std::move(o));
  }
  return out;
}

// The rate, source and time of a new rate, written together.
void store_rate(double rate, const std::string& source, const std::string& now) {
  Db db = get_db();
  // One transaction keeps the three keys consistent: if a write throws, the transaction is rolled
  // back on leaving the function and the previous rate keeps its own source and time.
  SQLite::Transaction tx(db);
  _set_setting(db, KEY_RATE, float_text(rate));
  _set_setting(db, KEY_RATE_SOURCE, source);
  _set_setting(db, KEY_RATE_UPDATED, now);
  tx.commit();
}

// --- exchange service -------------------------------------------------------

void ensure_curl_initialised() {
  // libcurl's global set-up must happen before the first handle is made. call_once makes
  // concurrent first requests wait until one of them has done it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An unset and an empty environment variable both select the default. Trailing slashes are removed
// because the caller appends a path that starts with one; a base ending in "//" loses both.
std::string exchange_base_url() {
  const char* env = std::getenv("ABACOR_EXCHANGE_RATE_URL");
  std::string base = env && *env ? env : std::string(DEFAULT_EXCHANGE_RATE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The host name of the service, stored as the source of a synced rate.
std::string host_of(const std::string& url) {
  // The URL is parsed by libcurl, so scheme, port and path do not end up in the source name. If it
  // cannot be parsed, the full text is returned, which still gives the rate a source.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return url;
  }
  // The host text is allocated by libcurl: copy it first, then release it with curl_free, not with
  // free or delete.
  std::string out(host);
  curl_free(host);
  return out;
}

// libcurl may call this many times for one answer, with pieces that are not null-terminated, so
// the length is passed explicitly. Returning a number other than the bytes received would make
// libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// GET `url`; returns the body of a 2xx answer or throws with a description.
std::string http_get(const std::string& url, std::chrono::milliseconds timeout) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("无法初始化 HTTP 客户端");
  std::string body;
  // Zeroed so that an empty buffer after a failure means libcurl left no detail; the general text
  // for the error code is used then.
  char error[CURL_ERROR_SIZE] = {};
  const std::string agent = "Abacor/" + std::string(APP_VERSION);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The limit covers the whole transfer, connecting included, and libcurl takes 0 as no limit. The
  // option is read as a long from a variadic call, so the cast is needed.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // safe on worker threads
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  // Both the first request and the redirects are held to HTTP and HTTPS, so neither the configured
  // address nor an answer can lead to another scheme such as file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Proxies come from the environment (https_proxy, HTTPS_PROXY, no_proxy...),
  // which libcurl reads by default.
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    throw std::runtime_error("无法从汇率服务取得汇率：" +
                             (*error ? std::string(error) : std::string(curl_easy_strerror(rc))));
  }
  long status = 0;
  // A completed transfer counts as CURLE_OK even when the server answers 404 or 500, so the status
  // needs its own check. After redirects it is the status of the last answer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    throw std::runtime_error("汇率服务返回 HTTP " + std::to_string(status));
  }
  return body;
}

double rate_from_answer(const std::string& body) {
  Json answer;
  try {
    answer = Json::parse(body);
  } catch (const Json::parse_error&) {
    throw std::runtime_error("汇率服务返回的内容不是 JSON");
  }
  // Each level is checked before it is indexed, because [] on a mutable JSON object would insert a
  // missing key as null instead of failing.
  if (!answer.is_object() || !answer.contains("rates") || !answer["rates"].is_object() ||
      !answer["rates"].contains("CNY")) {
    throw std::runtime_error("汇率服务的返回缺少 rates.CNY");
  }
  const Json& cny = answer["rates"]["CNY"];
  std::optional<double> rate;
  // The rate may be a number or a numeric text: 7.1 and "7.1" both give 7.1. Null, a boolean or an
  // object leaves it empty and is rejected below together with zero and negative rates.
  if (cny.is_number()) rate = cny.get<double>();
  if (cny.is_string()) rate = parse_real(cny.get<std::string>());
  if (!rate || !std::isfinite(*rate) || *rate <= 0) {
    throw std::runtime_error("汇率服务返回的 CNY 汇率不是正数：" + cny.dump());
  }
  return *rate;
}

// --- effective pricing ------------------------------------------------------

std::optional<double> override_price(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  throw std::invalid_argument(std::string("override price ") + key + " must be a number");
}

// Starts from the record, then lets each price present in the override replace its counterpart.
// With a record of input 2 and output 8, an override holding only output 6 gives 2 and 6, marked
// "user_override". Usage with a positive total then changes the mark to "api_verified" but leaves
// 2 and 6.
EffectivePricing effective_pricing(const PriceSpec& rec, const PricingOverride* ovr,
                                   const PricingSettings::ApiVerified* api, double rate) {
  std::string currency(rec.currency);
  std::optional<double> hit = rec.input_cache_hit_per_m;
  // The tier price is used only if both tiers exist; otherwise the flat input price stands in as
  // the cache-miss price, so miss holds a value from here on.
  std::optional<double> miss =
      rec.has_cache_tiers() ? rec.input_cache_miss_per_m : std::optional<double>(rec.input_per_m);
  double output = rec.output_per_m;
  std::string source = "official";
  std::string label(rec.source_label);
  if (ovr) {
    if (!ovr->currency.empty()) currency = ovr->currency;
    // The order matters: the override's flat input price is applied first, so a cache-miss price
    // given as well wins. Input 2 with cache miss 3 results in 3.
    if (ovr->input_per_m) miss = ovr->input_per_m;
    if (ovr->output_per_m) output = *ovr->output_per_m;
    if (ovr->input_cache_hit_per_m) hit = ovr->input_cache_hit_per_m;
    if (ovr->input_cache_miss_per_m) miss = ovr->input_cache_miss_per_m;
    source = "user_override";
    label = ovr->source_note && !ovr->source_note->empty() ? *ovr->source_note : "用户自定义";
  }
  if (api && api->total_cost > 0) {
    // Vendor billing exists for the model; prices stay as they are.
    source = "api_verified";
    label = "API 直连验证 · " + api->latest_date.value_or("");
  }
  const double miss_value = miss.value_or(0.0);
  // An output price above zero is required, plus some input price: a positive miss price, a record
  // with both tiers, or a hit price, which may be zero. Output 8 with hit 0 and miss 0 counts as
  // configured; output 0 does not.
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
  // A record with a cache-miss tier but no hit tier starts from its flat price, which may be 0.0.
  // The record's own miss price is then used: flat 0.0 with miss 2 gives 2.
  p.input_cache_miss_per_m = miss_value != 0 ? miss_value : rec.effective_input_miss();
  p.output_per_m = output;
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

// A missing field or one of another type is skipped, leaving the default of ApiVerified, so an
// incomplete summary does not make pricing fail.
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

// --- waste ratios -----------------------------------------------------------

std::string_view waste_key(std::string_view short_name) {
  for (const auto& [name, key] : WASTE_RATIO_KEYS) {
    if (name == short_name) return key;
  }
  throw std::logic_error("unknown waste ratio");
}

void ensure_waste_defaults_on(Db& db) {
  for (const auto& [key, text] : WASTE_RATIO_DEFAULTS) {
    // Empty counts as absent, because an empty text would not parse as a number. Other texts stay,
    // so values the user has set survive.
    const auto stored = get_kv(db, SETTINGS, std::string(key));
    if (!stored || stored->empty()) _set_setting(db, std::string(key), std::string(text));
  }
}

// The stored ratio; its default text while the key is absent or empty.
double read_ratio(Db& db, std::string_view short_name) {
  const std::string key(waste_key(short_name));
  std::string text = _get_setting(db, key);
  if (text.empty()) {
    // The default is taken as a text and goes through the same parsing as a stored one, so both
    // paths give the same figure.
    for (const auto& [k, def] : WASTE_RATIO_DEFAULTS) {
      if (k == key) text = def;
    }
  }
  const auto value = parse_real(text);
  if (!value) throw std::invalid_argument("stored " + key + " is not a number: " + text);
  return *value;
}

}  // namespace

// --- app_settings -----------------------------------------------------------

std::string _get_setting(Db& conn, const std::string& key, const std::string& default_value) {
  // The default applies only to an absent key. A key stored with an empty text comes back empty,
  // so callers that treat the two alike must test for that themselves.
  return get_kv(conn, SETTINGS, key).value_or(default_value);
}

void _set_setting(Db& conn, const std::string& key, const std::string& value) {
  set_kv(conn, SETTINGS, key, value);
}

// --- exchange rate ----------------------------------------------------------

double get_usd_to_cny(Db& conn) {
  // Costs must be computable even if the setting is damaged, so neither an unparsable text nor a
  // database error reaches the caller.
  try {
    return parse_real(_get_setting(conn, KEY_RATE, "7.25")).value_or(DEFAULT_USD_TO_CNY);
  } catch (const std::exception&) {
    return DEFAULT_USD_TO_CNY;
  }
}

double get_usd_to_cny() {
  // Opening the database can fail too, which the overload's own handler cannot catch; this second
  // one covers it.
  try {
    Db db = get_db();
    return get_usd_to_cny(db);
  } catch (const std::exception&) {
    return DEFAULT_USD_TO_CNY;
  }
}

Json get_exchange_meta() {
  // These values stand if the database cannot be read. The failure is only logged, so the caller
  // still gets all three fields.
  std::string source = "default";
  std::string updated_at;
  try {
    Db db = get_db();
    source = _get_setting(db, KEY_RATE_SOURCE, "default");
    updated_at = _get_setting(db, KEY_RATE_UPDATED, "");
  } catch (const std::exception& e) {
    log::get("abacor.pricing_store")->warn("exchange meta unreadable: {}", e.what());
  }
  return Json{{"rate", get_usd_to_cny()}, {"source", source}, {"updated_at", updated_at}};
}

void set_usd_to_cny(double rate, const std::string& source) { store_rate(rate, source, _now()); }

Json sync_exchange_rate(std::chrono::milliseconds timeout) {
  const std::string base = exchange_base_url();
  // The rate is fetched and checked before anything is stored, so a failed request leaves the
  // previous rate in force. Failures inside this block, storing included, become ok = false with
  // the error text and the rate currently in use, not an exception.
  try {
    const double rate = rate_from_answer(http_get(base + "/latest?from=USD&to=CNY", timeout));
    const std::string source = host_of(base);
    // Taken once, so the time returned to the caller equals the one stored.
    const std::string now = _now();
    store_rate(rate, source, now);
    return Json{{"ok", true}, {"rate", rate}, {"source", source}, {"updated_at", now}};
  } catch (const std::exception& e) {
    log::get("abacor.pricing_store")->warn("exchange-rate sync failed: {}", e.what());
    return Json{{"ok", false}, {"error", e.what()}, {"rate", get_usd_to_cny()}};
  }
}

// --- overrides --------------------------------------------------------------

Json PricingOverride::to_json() const {
  return Json{{"model_id", model_id},
              {"currency", currency},
              {"input_per_m", json_or_null(input_per_m)},
              {"output_per_m", json_or_null(output_per_m)},
              {"input_cache_hit_per_m", json_or_null(input_cache_hit_per_m)},
              {"input_cache_miss_per_m", json_or_null(input_cache_miss_per_m)},
              {"source_note", json_or_null(source_note)},
              {"updated_at", json_or_null(updated_at)}};
}

// An unreadable table looks the same as a missing override: pricing falls back to the official
// record and the log holds the reason.
std::optional<PricingOverride> get_pricing_override(const std::string& model_id) {
  try {
    Db db = get_db();
    return read_override(db, model_id);
  } catch (const std::exception& e) {
    log::get("abacor.pricing_store")->warn("pricing override unreadable: {}", e.what());
    return std::nullopt;
  }
}

std::map<std::string, PricingOverride> list_pricing_overrides() {
  try {
    Db db = get_db();
    auto rows = read_overrides(db);
    // The two map types differ in their comparator, so the entries are moved across one by one
    // instead of moving the map as a whole.
    return {std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())};
  } catch (const std::exception& e) {
    log::get("abacor.pricing_store")->warn("pricing overrides unreadable: {}", e.what());
    return {};
  }
}

// Replaces the row as a whole, not field by field: a price missing from data is stored as NULL and
// clears an earlier one. The id is stored as given, while effective pricing searches by registry
// id, so callers should pass the resolved id, not an alias.
void save_pricing_override(const std::string& model_id, const Json& data) {
  // A null currency is stored as "CNY" like an absent one: the column holds
  // no null, and every consumer reads the currency as a text.
  std::string currency = "CNY";
  if (data.contains("currency") && data["currency"].is_string()) {
    currency = data["currency"].get<std::string>();
  }
  Db db = get_db();
  SQLite::Statement q(db,
                      "INSERT INTO pricing_overrides (model_id, currency, input_per_m, "
                      "output_per_m, input_cache_hit_per_m, input_cache_miss_per_m, source_note, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(model_id) DO UPDATE "
                      "SET currency = excluded.currency, input_per_m = excluded.input_per_m, "
                      "output_per_m = excluded.output_per_m, "
                      "input_cache_hit_per_m = excluded.input_cache_hit_per_m, "
                      "input_cache_miss_per_m = excluded.input_cache_miss_per_m, "
                      "source_note = excluded.source_note, updated_at = excluded.updated_at");
  q.bind(1, model_id);
  q.bind(2, currency);
  int i = 3;
  // The keys follow the column order of the INSERT and fill parameters 3 to 6, leaving 7 for the
  // note and 8 for the time. A price of the wrong type throws here, before exec, so the existing
  // row is untouched.
  for (const char* key :
       {"input_per_m", "output_per_m", "input_cache_hit_per_m", "input_cache_miss_per_m"}) {
    const auto price = override_price(data, key);
    if (price) {
      q.bind(i++, *price);
    } else {
      // bind with an index alone binds NULL.
      q.bind(i++);
    }
  }
  // Three cases: an absent note gets the standard text, a string is kept even when empty, and null
  // or another type is stored as NULL. For the last two, effective_pricing shows its own standard
  // label.
  if (!data.contains("source_note")) {
    q.bind(i++, std::string("用户填写"));
  } else if (data["source_note"].is_string()) {
    q.bind(i++, data["source_note"].get<std::string>());
  } else {
    q.bind(i++);
  }
  q.bind(i, _now());
  q.exec();
}

// Deleting an id that has no override affects no row and is not an error. Afterwards the model is
// priced from its record again.
void delete_pricing_override(const std::string& model_id) {
  Db db = get_db();
  SQLite::Statement q(db, "DELETE FROM pricing_overrides WHERE model_id = ?");
  q.bind(1, model_id);
  q.exec();
}

std::optional<Json> get_api_verified_usage(const std::string& model_id) {
  return get_api_usage_summary(model_id);
}

// --- effective pricing ------------------------------------------------------

Json EffectivePricing::to_json() const {
  // The hit price can be null, while the miss price is always a number because effective_pricing
  // fills it from the record when needed.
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

// Loads everything once so that many names can be priced through the settings overload without
// further database access. The result is a snapshot: later changes to overrides, usage or the rate
// need a new load.
PricingSettings load_pricing_settings(Db* conn) {
  auto load = [](Db& db) {
    PricingSettings s;
    s.usd_to_cny = get_usd_to_cny(db);
    try {
      // The map is assigned only after a full read, so on a failure it stays empty rather than
      // partly filled. The usage query below has no such handler and its errors reach the caller.
      s.overrides = read_overrides(db);
    } catch (const std::exception& e) {
      log::get("abacor.pricing_store")->warn("pricing overrides unreadable: {}", e.what());
    }
    // Per model, the first currency group in ascending order, as the
    // model's API usage summary reports it.
    SQLite::Statement q(db,
                        "SELECT model_id, SUM(cost_amount), MAX(record_date) "
                        "FROM api_usage_records GROUP BY model_id, cost_currency "
                        "ORDER BY model_id, cost_currency");
    while (q.executeStep()) {
      const std::string id = q.getColumn(0).getString();
      // A model billed in two currencies yields two rows. With CNY 12 and USD 3, CNY sorts first
      // and is kept; the USD row is skipped, since amounts in different currencies cannot be
      // added.
      if (s.api_verified.count(id)) continue;
      PricingSettings::ApiVerified v;
      // SUM is NULL when no row of the group has an amount. It becomes 0.0, which
      // effective_pricing does not count as verified billing.
      v.total_cost = q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble();
      v.latest_date = optional_text(q, 2);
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
  const auto o = settings.overrides.find(rec->model_id);
  const auto a = settings.api_verified.find(rec->model_id);
  return effective_pricing(*rec, o == settings.overrides.end() ? nullptr : &o->second,
                           a == settings.api_verified.end() ? nullptr : &a->second,
                           settings.usd_to_cny);
}

std::optional<EffectivePricing> resolve_effective_pricing(
    std::optional<std::string_view> model_name) {
  // The registry lookup needs no database, so unknown names return before a connection is opened.
  const PriceSpec* rec = get_price_spec(model_name);
  if (!rec) return std::nullopt;
  const std::string id(rec->model_id);
  // One connection for the three reads; the override and rate readers keep
  // their own failure rules, API usage errors reach the caller.
  Db db = get_db();
  std::optional<PricingOverride> ovr;
  try {
    ovr = read_override(db, id);
  } catch (const std::exception& e) {
    log::get("abacor.pricing_store")->warn("pricing override unreadable: {}", e.what());
  }
  const double rate = get_usd_to_cny(db);
  const auto summary = get_api_usage_summary(db, id);
  std::optional<PricingSettings::ApiVerified> api;
  if (summary) api = api_verified_from_summary(*summary);
  return effective_pricing(*rec, ovr ? &*ovr : nullptr, api ? &*api : nullptr, rate);
}

// --- waste ratios -----------------------------------------------------------

Json WasteRatios::to_json() const {
  return Json{{"high_freq_ratio", high_freq_ratio},
              {"cache_miss_ratio", cache_miss_ratio},
              {"large_output_ratio", large_output_ratio}};
}

// run_on_connection receives the caller's connection or null, so the same work serves both cases.
void ensure_waste_ratio_defaults(Db* conn) {
  run_on_connection(conn, [](Db& db) { ensure_waste_defaults_on(db); });
}

WasteRatios get_waste_ratios(Db* conn) {
  auto read = [](Db& db) {
    WasteRatios r;
    r.high_freq_ratio = read_ratio(db, "high_freq");
    r.cache_miss_ratio = read_ratio(db, "cache_miss");
    r.large_output_ratio = read_ratio(db, "large_output");
    return r;
  };
  // On a caller's connection the defaults are written first and then read back through that same
  // connection.
  if (conn) {
    ensure_waste_defaults_on(*conn);
    return read(*conn);
  }
  // On its own connection the defaults would not be kept (nothing commits
  // them), so reading them in place of absent keys gives the same figures
  // without taking the write lock.
  Db db = get_db();
  return read(db);
}

void set_waste_ratios(std::optional<double> high_freq_ratio, std::optional<double> cache_miss_ratio,
                      std::optional<double> large_output_ratio, Db* conn) {
  run_on_connection(conn, [&](Db& db) {
    ensure_waste_defaults_on(db);
    const std::pair<const char*, std::optional<double>> given[] = {
        {"high_freq", high_freq_ratio},
        {"cache_miss", cache_miss_ratio},
        {"large_output", large_output_ratio}};
    for (const auto& [name, value] : given) {
      // Only given ratios are written; the others keep their stored text or the default just
      // filled in.
      if (value) _set_setting(db, std::string(waste_key(name)), float_text(*value));
    }
  });
}

// --- account balances -------------------------------------------------------

std::optional<double> get_account_balance(const std::string& key) {
  try {
    Db db = get_db();
    SQLite::Statement q(db, "SELECT balance_cny FROM account_balances WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return optional_real(q, 0);
  } catch (const std::exception& e) {
    log::get("abacor.pricing_store")->warn("account balance unreadable: {}", e.what());
    return std::nullopt;
  }
}

Json list_account_balances() {
  Json out = Json::object();
  try {
    Db db = get_db();
    SQLite::Statement q(db,
                        "SELECT key, balance_cny, label, updated_at FROM account_balances "
                        "ORDER BY key");
    while (q.executeStep()) {
      const std::string key = q.getColumn(0).getString();
      out[key] = Json{{"key", key},
                      {"balance_cny", json_or_null(optional_real(q, 1))},
                      {"label", json_or_null(optional_text(q, 2))},
                      {"updated_at", json_or_null(optional_text(q, 3))}};
    }
  } catch (const std::exception& e) {
    log::get("abacor.pricing_store")->warn("account balances unreadable: {}", e.what());
    // Entries gathered before the failure are dropped, so a caller gets the complete list or an
    // empty object, not a part of it.
    return Json::object();
  }
  return out;
}

// An existing key has its balance, label and time all replaced, so an empty label overwrites an
// earlier one.
void save_account_balance(const std::string& key, double balance_cny, const std::string& label) {
  Db db = get_db();
  SQLite::Statement q(db,
                      "INSERT INTO account_balances (key, balance_cny, label, updated_at) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
                      "balance_cny = excluded.balance_cny, label = excluded.label, "
                      "updated_at = excluded.updated_at");
  q.bind(1, key);
  q.bind(2, balance_cny);
  q.bind(3, label);
  q.bind(4, _now());
  q.exec();
}

// A key without a row is not an error; a failing database is, and its exception reaches the
// caller.
void delete_account_balance(const std::string& key) {
  Db db = get_db();
  SQLite::Statement q(db, "DELETE FROM account_balances WHERE key = ?");
  q.bind(1, key);
  q.exec();
}

}  // namespace abacor
