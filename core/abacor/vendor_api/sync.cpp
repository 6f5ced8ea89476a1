/*
 * Connects stored vendor connections with their clients and writes what the vendors answer back to
 * the store. Testing, syncing and balance fetching share one path: load the row, check that its
 * key can be decrypted, build the client, call the vendor, then record the outcome. The key check
 * must come before make_client, which throws on a token it cannot decrypt. Testing and syncing
 * both go through fetch_connection_balance, which does its own lookup and stores the balance
 * itself. Usage entries are checked one by one, so a malformed entry is skipped without losing the
 * rest.
 */
#include "abacor/vendor_api/sync.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/util/numbers.h"
#include "abacor/util/text.h"
#include "abacor/util/time.h"
#include "abacor/vendor_api/key_store.h"

namespace abacor::vendor_api {

namespace {

// Cap on the entry's own JSON, which is stored beside the parsed figures.
constexpr std::size_t RAW_ENTRY_CHARS = 4000;
// Token counts beyond this are no vendor's figure but a broken answer.
constexpr double MAX_TOKENS = 1e15;

// A missing, null or non-text column reads as empty, so callers need only test for emptiness.
std::string text_column(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string not_found(std::int64_t conn_id) {
  return "连接 " + std::to_string(conn_id) + " 不存在";
}

// Today's local date and the date `days_back` calendar days before it.
std::pair<std::string, std::string> local_date_range(int days_back) {
  // The first ten characters are YYYY-MM-DD, and the fixed offsets below rely on that.
  const std::string today = local_now_naive().substr(0, 10);
  const int y = std::stoi(today.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(today.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(today.substr(8, 2)));
  const std::chrono::sys_days end{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  // Subtracting on sys_days crosses months and leap days correctly: 2024-03-01 less 30 days is
  // 2024-01-31.
  const std::chrono::year_month_day start{end - std::chrono::days{days_back}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(start.year()),
                static_cast<unsigned>(start.month()), static_cast<unsigned>(start.day()));
  return {text, today};
}

// The first of `keys` present (and not null) in `entry`, or nullptr.
const Json* first_of(const Json& entry, std::initializer_list<const char*> keys) {
  // The order of the names is their priority: a later name is looked at only when the earlier ones
  // are absent.
  for (const char* key : keys) {
    const auto it = entry.find(key);
    if (it != entry.end()) return &*it;
  }
  return nullptr;
}

// A field absent under all its names counts as 0, whereas a value of another kind, such as the
// text "12", gives nullopt and makes save_usage_entry drop the entry.
std::optional<double> number_field(const Json& entry, std::initializer_list<const char*> keys) {
  const Json* v = first_of(entry, keys);
  if (!v) return 0.0;
  if (!v->is_number()) return std::nullopt;
  const double n = v->get<double>();
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

std::optional<std::int64_t> token_field(const Json& entry, std::initializer_list<const char*> keys) {
  const auto n = number_field(entry, keys);
  // The upper bound also keeps the cast below within the range of int64, and the negated test
  // covers a field that was no number. A fraction is cut off, so 12.9 becomes 12.
  if (!n || *n < 0 || *n > MAX_TOKENS) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// Writes one usage entry as a row; false when the entry is skipped (no
// date, or a field present but not of its kind).
bool save_usage_entry(std::int64_t conn_id, const std::string& conn_model, const Json& entry) {
  const Json* date = first_of(entry, {"date", "timestamp"});
  if (!date || !date->is_string()) return false;
  // Cuts a time stamp down to its day: "2024-05-01T08:00:00Z" becomes "2024-05-01". A numeric time
  // stamp was already refused above.
  const std::string day(utf8_prefix(date->get<std::string>(), 10));
  if (day.empty()) return false;
  std::string model = conn_model;
  // The entry's own model wins; an absent or null one falls back to the connection's model.
  if (const Json* m = first_of(entry, {"model"}); m && !m->is_null()) {
    if (!m->is_string()) return false;
    model = m->get<std::string>();
  }
  // Each count is accepted under either of two field names.
  const auto input = token_field(entry, {"input_tokens", "n_context_tokens_total"});
  const auto output = token_field(entry, {"output_tokens", "n_generated_tokens_total"});
  const auto cache = token_field(entry, {"cache_hit_tokens", "cache_read_input_tokens"});
  const auto cost = number_field(entry, {"cost", "amount"});
  std::string currency = "CNY";
  if (const Json* c = first_of(entry, {"currency"})) {
    if (!c->is_string()) return false;
    currency = c->get<std::string>();
  }
  // Checked before the write, so one bad figure drops the whole entry and no row is stored with a
  // made-up 0 in its place.
  if (!input || !output || !cache || !cost) return false;
  upsert_api_usage(conn_id, day, model, *input, *output, *cache, *cost, currency,
                   std::string(utf8_prefix(dump_json(entry), RAW_ENTRY_CHARS)));
  return true;
}

// `body` is the vendor's whole reply, which get_usage wrapped under its own `data` key; the list
// of entries is the `data` array inside it. Any other shape saves nothing and returns 0, and
// skipped entries are not counted.
int save_usage(std::int64_t conn_id, const std::string& conn_model, const Json& body) {
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array()) return 0;
  int saved = 0;
  for (const Json& entry : body["data"]) {
    if (entry.is_object() && save_usage_entry(conn_id, conn_model, entry)) ++saved;
  }
  return saved;
}

}  // namespace

std::optional<Json> unreadable_key_answer(const Json& conn_row) {
  // The reason comes from a trial decryption. An empty token has none, so a connection without a
  // key goes on and gets a client with an empty key.
  const auto reason = unreadable_key_reason(text_column(conn_row, "api_key_encrypted"));
  if (!reason) return std::nullopt;
  return Json{{"ok", false},
              {"reason", "key_unreadable"},
              {"error", std::string(REENTER_KEY) + "（" + *reason + "）"}};
}

std::unique_ptr<ApiClient> make_client(const Json& conn_row) {
  // Decrypted before any address is looked at, so a bad token throws even for a connection without
  // an address.
  const std::string key = decrypt_api_key(text_column(conn_row, "api_key_encrypted"));
  if (const std::string base = text_column(conn_row, "openai_base_url"); !base.empty()) {
    return std::make_unique<OpenAiCompatClient>(base, key);
  }
  if (const std::string base = text_column(conn_row, "anthropic_base_url"); !base.empty()) {
    return std::make_unique<AnthropicCompatClient>(base, key);
  }
  return nullptr;
}

double balance_to_cny(const Json& balance) {
  const Json total = balance.value("total_balance", Json(0.0));
  // A total that is not a number counts as 0.
  double amount = total.is_number() ? total.get<double>() : 0.0;
  const Json currency = balance.value("currency", Json("CNY"));
  // The case of the currency does not matter. At a rate of 7.2, a total of 10 USD becomes 72.0.
  if (currency.is_string() && to_lower(currency.get<std::string>()) == "usd") {
    amount *= get_usd_to_cny();
  }
  return round_half_even(amount, 2);
}

Json fetch_connection_balance(std::int64_t conn_id, std::chrono::milliseconds timeout) {
  const auto conn = get_connection(conn_id);
  if (!conn) return Json{{"ok", false}, {"error", not_found(conn_id)}};
  if (auto unreadable = unreadable_key_answer(*conn)) return *unreadable;
  const auto client = make_client(*conn);
  if (!client) return Json{{"ok", false}, {"error", "无可用接口地址"}};
  const Json balance = client->get_balance(timeout);
  // Returned before any write, so a failed fetch leaves the last stored balance and its time as
  // they were.
  if (!balance.value("ok", false)) return balance;
  const double cny = balance_to_cny(balance);
  // Taken once, so the stored row and the answer carry the same time.
  const std::string fetched_at = utc_now_iso_micro();
  const Json currency = balance.value("currency", Json());
  const std::string currency_text =
      currency.is_string() && !currency.get<std::string>().empty() ? currency.get<std::string>()
                                                                   : "CNY";
  // Only a JSON false marks the account unavailable; a vendor that leaves the flag out counts as
  // available.
  const bool available = balance.value("is_available", Json(true)) != Json(false);
  update_connection(conn_id, Json{{"api_balance_cny", cny},
                                  {"api_balance_currency", currency_text},
                                  {"api_balance_granted", balance.value("granted_balance", Json())},
                                  {"api_balance_topped_up", balance.value("topped_up_balance", Json())},
                                  {"api_balance_available", available ? 1 : 0},
                                  {"api_balance_fetched_at", fetched_at}});
  save_account_balance("api:" + std::to_string(conn_id), cny,
                       "API · " + text_column(*conn, "name"));
  return Json{{"ok", true},
              {"provider", balance.value("provider", Json())},
              {"balance_cny", cny},
              {"currency", currency_text},
              {"granted_balance", balance.value("granted_balance", Json())},
              {"topped_up_balance", balance.value("topped_up_balance", Json())},
              {"is_available", available},
              {"fetched_at", fetched_at}};
}

Json test_connection(std::int64_t conn_id) {
  const auto conn = get_connection(conn_id);
  if (!conn) return Json{{"ok", false}, {"error", not_found(conn_id)}};
  if (auto unreadable = unreadable_key_answer(*conn)) {
    update_connection(conn_id, Json{{"last_tested_at", utc_now_iso_micro()}});
    return *unreadable;
  }
  const auto client = make_client(*conn);
  if (!client) {
    return Json{{"ok", false}, {"error", "无可用接口地址（需填写 OpenAI 或 Anthropic 地址）"}};
  }
  // The model id may be empty here; the OpenAI client treats that like no model.
  Json result = client->test_connection(text_column(*conn, "model_id"));
  update_connection(conn_id, Json{{"last_tested_at", utc_now_iso_micro()}});
  // This loads the row again and builds a second client. Its failure is added to the result but
  // leaves the outcome of the test itself unchanged.
  const Json balance = fetch_connection_balance(conn_id);
  if (balance.value("ok", false)) {
    result["balance"] = balance;
  } else if (balance.value("reason", Json()) != "not_supported") {
    // Some failures carry only a message (an empty balance list) and others only an error (a
    // non-numeric amount), so the message is preferred and the error is the fallback.
    result["balance_error"] = balance.contains("message") ? balance["message"] : balance.value("error", Json());
  }
  return result;
}

Json sync_connection(std::int64_t conn_id, int days_back) {
  const auto conn = get_connection(conn_id);
  if (!conn) return Json{{"ok", false}, {"error", not_found(conn_id)}};
  if (auto unreadable = unreadable_key_answer(*conn)) {
    update_connection(conn_id, Json{{"last_synced_at", utc_now_iso_micro()}});
    return *unreadable;
  }
  const auto client = make_client(*conn);
  if (!client) return Json{{"ok", false}, {"error", "无可用接口地址"}};
  // Balance and usage are fetched independently: a failed balance does not stop the usage query,
  // and the balance is already stored if that query then fails.
  const Json balance = fetch_connection_balance(conn_id);
  const bool has_balance = balance.value("ok", false);
  const auto [start_date, end_date] = local_date_range(days_back);
  const Json usage = client->get_usage(start_date, end_date);
  const bool usage_ok = usage.value("ok", false);
  const std::string conn_model = text_column(*conn, "model_id");
  // Entries are read only from a successful usage answer; otherwise the count stays 0.
  const int saved = usage_ok ? save_usage(conn_id, conn_model, usage.value("data", Json())) : 0;
  update_connection(conn_id, Json{{"last_synced_at", utc_now_iso_micro()}});

  // The sync fails only when both parts did, and the usage answer then stands for the failure.
  if (!has_balance && !usage_ok) return usage;
  Json result{{"ok", true},
              {"connection_name", text_column(*conn, "name")},
              {"model_id", conn_model},
              {"date_range", start_date + " ~ " + end_date},
              {"records_saved", saved}};
  const Json source = usage.value("source", Json("unknown"));
  // "balance_only" tells the reader that no usage came, so records_saved being 0 does not mean a
  // period without use.
  result["source"] = usage_ok ? source : Json("balance_only");
  if (has_balance) {
    result["balance"] = balance;
    result["usage_available"] = usage_ok;
    // Null when usage worked; otherwise the client's explanation, if it gave one.
    result["usage_message"] = usage_ok ? Json() : usage.value("message", Json());
  }
  return result;
}

Json sync_all_active() {
  const Json connections = list_connections(true);
  Json results = Json::array();
  for (const Json& conn : connections) {
    const std::int64_t id = conn["id"].get<std::int64_t>();
    Json item{{"id", id}, {"name", conn.value("name", Json())}};
    // The keys of the sync result are laid over id and name. A connection that answers `ok` false
    // becomes an ordinary item and the loop goes on, so the outer `ok` says only that the run
    // finished; success must be read from each item.
    item.update(sync_connection(id));
    results.push_back(std::move(item));
  }
  return Json{{"ok", true}, {"total", connections.size()}, {"results", std::move(results)}};
}

}  // namespace abacor::vendor_api
