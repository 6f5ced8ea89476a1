#pragma once
// Stored vendor API connections (`model_connections`) and the usage that
// vendors report through their APIs, per connection, day and model
// (`api_usage_records`).
//
// A connection record is a JSON object with every column of
// model_connections under its column name, in column order; a usage record
// likewise for api_usage_records. Money amounts are stored and summed as
// given, whatever `cost_currency` says.
//
// Every operation without a `Db&` parameter opens its own connection,
// commits what it writes and closes it; store errors (busy, constraint
// failures) are thrown as SQLite::Exception. Safe to call from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

// All connections, or only those with is_active = 1; newest created_at first.
Json list_connections(bool active_only = false);

// The connection with that id, or nullopt.
std::optional<Json> get_connection(std::int64_t conn_id);

// Inserts a connection from `data` and returns its id. `name` and
// `model_id` are required (std::invalid_argument otherwise, before the store
// is touched); `openai_base_url`, `anthropic_base_url`, `api_key_encrypted`,
// `vendor_key`, `region` default to null and `is_active` to 1. `updated_at`
// is now; `created_at` takes the store's default.
std::int64_t save_connection(const Json& data);

// Sets every updatable column present in `data` (null values included) and
// `updated_at` = now in one statement. Other keys are ignored. Nothing is
// written when no updatable column is present. An unknown id is no error.
// Updatable: name, openai_base_url, anthropic_base_url, model_id,
// api_key_encrypted, is_active, vendor_key, region, last_tested_at,
// last_synced_at, api_balance_cny, api_balance_currency, api_balance_granted,
// api_balance_topped_up, api_balance_available, api_balance_fetched_at.
void update_connection(std::int64_t conn_id, const Json& data);

// Deletes the connection; its usage records go with it.
void delete_connection(std::int64_t conn_id);

// One object per distinct (vendor_key, region) over connections whose
// vendor_key and region are both non-null: vendor_key, region,
// connection_count, has_active (1 or 0). Order not significant.
Json list_connection_vendor_groups();

// Distinct `model` values of events (nullopt for null) whose events sum to
// more than 0 input plus output tokens.
std::vector<std::optional<std::string>> list_event_models();

// Usage records of `model_id` with start_date <= record_date <= end_date
// (text comparison, each bound only when given), newest record_date first.
Json get_api_usage(const std::string& model_id,
                   const std::optional<std::string>& start_date = std::nullopt,
                   const std::optional<std::string>& end_date = std::nullopt);

// Inserts a usage record, or overwrites the record of the same
// (connection_id, record_date, model_id): figures, currency and raw response
// take the new values and created_at becomes now; the id stays. Re-syncing a
// period replaces the vendor's figures, never adds them up. A connection_id
// that names no connection is refused by the foreign key (thrown).
void upsert_api_usage(std::int64_t connection_id, const std::string& record_date,
                      const std::string& model_id, std::int64_t input_tokens,
                      std::int64_t output_tokens, std::int64_t cache_hit_tokens = 0,
                      double cost_amount = 0.0, const std::string& cost_currency = "CNY",
                      const std::string& raw_response_json = "");

// Totals of the model's usage records for the first cost_currency in
// ascending order: total_input, total_output, total_cache_hit, total_cost,
// cost_currency, record_count, latest_date. nullopt when there is none.
std::optional<Json> get_api_usage_summary(const std::string& model_id);
std::optional<Json> get_api_usage_summary(Db& db, const std::string& model_id);

// One object per active connection, newest created_at first: id, name,
// model_id, last_synced_at, last_tested_at, the api_balance_* columns, and
// over its usage records spent_cny, total_tokens, record_count.
Json get_api_connection_summaries();
// The same, read on `db`.
Json read_api_connection_summaries(Db& db);

// Sum of cost_amount over all usage records; 0.0 when there are none.
double get_api_spent_total();
// The same, read on `db`.
double read_api_spent_total(Db& db);

// Sum of cost_amount over usage records whose model_id is a registry id of
// that vendor (exact, case-sensitive vendor name); 0.0 when none.
double get_api_spent_for_vendor(const std::string& vendor);

// Sum of cost_amount per model_id over all usage records, read on `db`.
using ApiSpentByModel = std::map<std::string, double, std::less<>>;
ApiSpentByModel api_spent_by_model(Db& db);

// The rule of get_api_spent_for_vendor on totals already read.
double api_spent_for_vendor_in(const ApiSpentByModel& spent, std::string_view vendor);

}  // namespace abacor
