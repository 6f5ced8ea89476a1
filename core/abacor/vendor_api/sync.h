#pragma once
// The sync service: runs the vendor clients against a stored connection to
// test it, fetch and store its account balance, and pull its usage of the
// last days into api_usage_records. Expected failures (no such connection,
// no API address, vendor refusals, network failures, a stored key that
// cannot be decrypted) are results with `ok` false; nothing is asked of the
// vendor without a readable key. Safe from any thread; every store access opens its
// own connection, and when two runs touch one connection the last write wins.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "abacor/util/json.h"
#include "abacor/vendor_api/clients.h"

namespace abacor::vendor_api {

// For a connection whose stored key cannot be decrypted (key file missing
// or damaged, token tampered with): {ok false, reason "key_unreadable",
// error "请重新输入 API 密钥（<why>）"}; nullopt otherwise. The token stays
// stored until the user enters a key again.
std::optional<Json> unreadable_key_answer(const Json& conn_row);

// The client of a connection record: OpenAI-compatible on openai_base_url
// when that is non-empty, else Anthropic-compatible on anthropic_base_url
// when that is non-empty, else null. The key is decrypted (null or empty
// gives an empty key); a token that fails verification throws.
std::unique_ptr<ApiClient> make_client(const Json& conn_row);

// The balance's total_balance (0 when absent) in CNY: times the stored USD
// to CNY rate when the upper-cased currency is "USD", else unchanged;
// rounded to 2 decimals.
double balance_to_cny(const Json& balance);

// Fetches the balance; on success writes the connection's six balance
// columns and the account balance "api:<id>" labelled "API · <name>", and
// answers {ok, provider, balance_cny, currency, granted_balance,
// topped_up_balance, is_available, fetched_at}. A vendor answer that is not
// ok is returned unchanged.
Json fetch_connection_balance(std::int64_t conn_id,
                              std::chrono::milliseconds timeout = BALANCE_TIMEOUT);

// The client's test with the connection's model id, plus `balance` (or
// `balance_error` unless the balance is not supported). Sets last_tested_at
// whatever the outcome.
Json test_connection(std::int64_t conn_id);

// The balance and the usage of the last `days_back` local days; every
// usage entry becomes one row per (connection, date, model), replacing an
// earlier sync's. Sets last_synced_at whatever the outcome.
Json sync_connection(std::int64_t conn_id, int days_back = 30);

// sync_connection over every active connection, newest first, one after
// another: {ok, total, results [{id, name, ...result}]}.
Json sync_all_active();

}  // namespace abacor::vendor_api
