/*
 * Keeps the USD to CNY rate as three settings (value, source and time) and refreshes it over HTTP.
 * A refresh builds the address, fetches the body, checks the rate in it and only then stores it,
 * so a failure at any earlier step leaves the old rate in force. Reading is tolerant and falls
 * back to the default, whereas storing lets errors through to its caller.
 */
#include "abacor/pricing/exchange_rate.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/store/kv_settings.h"
#include "abacor/util/http_client.h"
#include "abacor/util/numbers.h"
#include "abacor/util/text.h"
#include "abacor/util/time.h"

namespace abacor {

namespace {

constexpr const char* KEY_RATE = "usd_to_cny";
constexpr const char* KEY_RATE_SOURCE = "usd_to_cny_source";
constexpr const char* KEY_RATE_UPDATED = "usd_to_cny_updated_at";

// The rate, source and time of a new rate, written together.
void store_rate(double rate, const std::string& source, const std::string& now) {
  Db db = get_db();
  WriteTransaction tx(db);
  set_setting(db, KEY_RATE, float_text(rate));
  set_setting(db, KEY_RATE_SOURCE, source);
  set_setting(db, KEY_RATE_UPDATED, now);
  tx.commit();
}

std::string exchange_base_url() {
  const char* env = std::getenv("ABACOR_EXCHANGE_RATE_URL");
  // A variable that is set but empty counts as unset. Trailing slashes go because the caller
  // appends a path that starts with one.
  std::string base = env && *env ? env : std::string(DEFAULT_EXCHANGE_RATE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// GET `url`; returns the body of a 2xx answer or throws with a description.
std::string http_get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.user_agent = "Abacor/" + std::string(APP_VERSION);
  HttpResponse response;
  // The text thrown here and below ends up as the "error" value that sync_exchange_rate returns,
  // so it is worded for the user.
  try {
    response = http_request(request);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("无法从汇率服务取得汇率：") + e.what());
  }
  if (response.status < 200 || response.status >= 300) {
    throw std::runtime_error("汇率服务返回 HTTP " + std::to_string(response.status));
  }
  return response.body;
}

double rate_from_answer(const std::string& body) {
  Json answer;
  try {
    answer = Json::parse(body);
  } catch (const Json::parse_error&) {
    throw std::runtime_error("汇率服务返回的内容不是 JSON");
  }
  if (!answer.is_object() || !answer.contains("rates") || !answer["rates"].is_object() ||
      !answer["rates"].contains("CNY")) {
    throw std::runtime_error("汇率服务的返回缺少 rates.CNY");
  }
  const Json& cny = answer["rates"]["CNY"];
  // Takes the rate as a number or as text, so 7.1 and "7.1" give the same result; a null, array or
  // object leaves it empty and is refused below.
  std::optional<double> rate;
  if (cny.is_number()) rate = cny.get<double>();
  if (cny.is_string()) rate = parse_real(cny.get<std::string>());
  // Zero, negative and non-finite rates stop here, before sync_exchange_rate can store them.
  if (!rate || !std::isfinite(*rate) || *rate <= 0) {
    throw std::runtime_error("汇率服务返回的 CNY 汇率不是正数：" + cny.dump());
  }
  return *rate;
}

}  // namespace

double get_usd_to_cny(Db& conn) {
  try {
    return parse_real(get_setting(conn, KEY_RATE)).value_or(DEFAULT_USD_TO_CNY);
  } catch (const std::exception&) {
    return DEFAULT_USD_TO_CNY;
  }
}

double get_usd_to_cny() {
  try {
    // Opening the store can fail too, which the overload taking a connection cannot catch, hence
    // the second try block.
    Db db = get_db();
    return get_usd_to_cny(db);
  } catch (const std::exception&) {
    return DEFAULT_USD_TO_CNY;
  }
}

Json get_exchange_meta() {
  std::string source = "default";
  std::string updated_at;
  try {
    Db db = get_db();
    // If the second read throws, the source already read is kept and only the time stays empty.
    source = get_setting(db, KEY_RATE_SOURCE, "default");
    updated_at = get_setting(db, KEY_RATE_UPDATED, "");
  } catch (const std::exception& e) {
    log::get("abacor.pricing")->warn("exchange meta unreadable: {}", e.what());
  }
  return Json{{"rate", get_usd_to_cny()}, {"source", source}, {"updated_at", updated_at}};
}

void set_usd_to_cny(double rate, const std::string& source) { store_rate(rate, source, utc_now_z()); }

Json sync_exchange_rate(std::chrono::milliseconds timeout) {
  const std::string base = exchange_base_url();
  try {
    const double rate = rate_from_answer(http_get(base + "/latest?from=USD&to=CNY", timeout));
    const std::string source = url_host(base);
    // Taken once, so the stored time and the returned time are the same.
    const std::string now = utc_now_z();
    store_rate(rate, source, now);
    return Json{{"ok", true}, {"rate", rate}, {"source", source}, {"updated_at", now}};
  } catch (const std::exception& e) {
    log::get("abacor.pricing")->warn("exchange-rate sync failed: {}", e.what());
    // Reads the rate again from the store, so the caller can go on with the one still in force.
    return Json{{"ok", false}, {"error", e.what()}, {"rate", get_usd_to_cny()}};
  }
}

}  // namespace abacor
