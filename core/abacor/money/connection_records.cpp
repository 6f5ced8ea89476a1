/*
 * Runs the SQL behind stored connections, the usage figures reported for them and a few totals.
 * Most functions open a store connection with get_db, prepare one statement, bind by position and
 * turn the rows into JSON through all_rows or row_object. Some reads come in pairs, where the form
 * without a Db opens one and hands it to the form that takes it, so that a caller can do several
 * reads on one connection. Vendor spending takes two steps: api_spent_by_model reads the totals
 * per model, and api_spent_for_vendor_in adds up those the registry assigns to the vendor.
 */
#include "abacor/money/connection_records.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "abacor/pricing/price_registry.h"
#include "abacor/store/rows.h"
#include "abacor/util/time.h"

namespace abacor {

namespace {

// Columns update_connection may set, in the order they are written.
constexpr std::array<std::string_view, 16> UPDATABLE_COLUMNS = {
    "name",
    "openai_base_url",
    "anthropic_base_url",
    "model_id",
    "api_key_encrypted",
    "is_active",
    "vendor_key",
    "region",
    "last_tested_at",
    "last_synced_at",
    "api_balance_cny",
    "api_balance_currency",
    "api_balance_granted",
    "api_balance_topped_up",
    "api_balance_available",
    "api_balance_fetched_at",
};

// Returns a reference, either into data or to one shared null, so the result is good only while
// data lives. An absent key and a key holding null come out alike.
const Json& value_or_null(const Json& data, const char* key) {
  static const Json null_value;
  const auto it = data.find(key);
  return it == data.end() ? null_value : *it;
}

}  // namespace

Json list_connections(bool active_only) {
  Db db = get_db();
  // The id breaks ties between connections with the same created_at, which keeps the order stable
  // from call to call.
  SQLite::Statement q(db, std::string("SELECT * FROM model_connections") +
                              (active_only ? " WHERE is_active = 1" : "") +
                              " ORDER BY created_at DESC, id DESC");
  return all_rows(q);
}

std::optional<Json> get_connection(std::int64_t conn_id) {
  Db db = get_db();
  SQLite::Statement q(db, "SELECT * FROM model_connections WHERE id = ?");
  q.bind(1, conn_id);
  if (!q.executeStep()) return std::nullopt;
  return row_object(q);
}

std::int64_t save_connection(const Json& data) {
  // contains asks only whether the key exists, so a name given as null passes this check and goes
  // on to the insert.
  if (!data.is_object() || !data.contains("name") || !data.contains("model_id")) {
    throw std::invalid_argument("save_connection needs name and model_id");
  }
  Db db = get_db();
  SQLite::Statement q(db,
                      "INSERT INTO model_connections (name, model_id, openai_base_url, "
                      "anthropic_base_url, api_key_encrypted, vendor_key, region, is_active, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  int i = 1;
  // The keys must stay in the order of the column list, because binding is by position: these
  // seven fill placeholders 1 to 7, is_active is 8 and updated_at 9.
  for (const char* key : {"name", "model_id", "openai_base_url", "anthropic_base_url",
                          "api_key_encrypted", "vendor_key", "region"}) {
    bind_json(q, i++, value_or_null(data, key), "connection field");
  }
  // Only a missing key gets the default of 1; an is_active given as null goes to bind_json as it
  // is.
  if (data.contains("is_active")) {
    bind_json(q, i++, data["is_active"], "connection field");
  } else {
    q.bind(i++, 1);
  }
  q.bind(i, utc_now_store());
  q.exec();
  // SQLite keeps the last row id per connection, and db belongs to this call alone, so an insert
  // on another thread cannot change the answer.
  return db.getLastInsertRowid();
}

void update_connection(std::int64_t conn_id, const Json& data) {
  if (!data.is_object()) return;
  std::string sets;
  std::vector<const Json*> values;
  // Column names enter the SQL text from the fixed list and values are bound, so a key of data
  // never becomes SQL.
  for (std::string_view column : UPDATABLE_COLUMNS) {
    const auto it = data.find(std::string(column));
    if (it == data.end()) continue;
    sets += std::string(column) + " = ?, ";
    // These point into data, which is not modified here and outlives the vector, so they stay
    // valid until they are bound.
    values.push_back(&*it);
  }
  if (values.empty()) return;
  Db db = get_db();
  // Each piece of sets ends with a comma and a space, so updated_at can follow directly. For data
  // with name and region the text reads "SET name = ?, region = ?, updated_at = ? WHERE id = ?",
  // with the time bound at 3 and the id at 4.
  SQLite::Statement q(db, "UPDATE model_connections SET " + sets + "updated_at = ? WHERE id = ?");
  int i = 1;
  for (const Json* v : values) bind_json(q, i++, *v, "connection field");
  q.bind(i++, utc_now_store());
  q.bind(i, conn_id);
  q.exec();
}

void delete_connection(std::int64_t conn_id) {
  Db db = get_db();
  SQLite::Statement q(db, "DELETE FROM model_connections WHERE id = ?");
  q.bind(1, conn_id);
  q.exec();
}

Json list_connection_vendor_groups() {
  Db db = get_db();
  // MAX over ones and zeros makes has_active 1 as soon as one connection of the group is active; a
  // null is_active falls to ELSE and counts as 0.
  SQLite::Statement q(db,
                      "SELECT vendor_key, region, COUNT(*) AS connection_count, "
                      "MAX(CASE WHEN is_active = 1 THEN 1 ELSE 0 END) AS has_active "
                      "FROM model_connections WHERE vendor_key IS NOT NULL AND region IS NOT NULL "
                      "GROUP BY vendor_key, region");
  return all_rows(q);
}

std::vector<std::optional<std::string>> list_event_models() {
  Db db = get_db();
  // COALESCE works on each count before the addition, because NULL plus a number is NULL and SUM
  // would skip the row: an event with null input and 30 output still counts 30. GROUP BY gathers
  // all null models in one group, read below as nullopt.
  SQLite::Statement q(db,
                      "SELECT model FROM events GROUP BY model "
                      "HAVING SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)) > 0 "
                      "ORDER BY model");
  std::vector<std::optional<std::string>> models;
  while (q.executeStep()) {
    const auto c = q.getColumn(0);
    models.push_back(c.isNull() ? std::nullopt : std::optional<std::string>(c.getString()));
  }
  return models;
}

Json get_api_usage(const std::string& model_id, const std::optional<std::string>& start_date,
                   const std::optional<std::string>& end_date) {
  Db db = get_db();
  std::string sql = "SELECT * FROM api_usage_records WHERE model_id = ?";
  if (start_date) sql += " AND record_date >= ?";
  if (end_date) sql += " AND record_date <= ?";
  sql += " ORDER BY record_date DESC, id DESC";
  SQLite::Statement q(db, sql);
  // The binds repeat the conditions above in the same order. With only end_date given, model_id is
  // bound at 1 and end_date at 2.
  int i = 1;
  q.bind(i++, model_id);
  if (start_date) q.bind(i++, *start_date);
  if (end_date) q.bind(i++, *end_date);
  return all_rows(q);
}

void upsert_api_usage(std::int64_t connection_id, const std::string& record_date,
                      const std::string& model_id, std::int64_t input_tokens,
                      std::int64_t output_tokens, std::int64_t cache_hit_tokens,
                      double cost_amount, const std::string& cost_currency,
                      const std::string& raw_response_json) {
  Db db = get_db();
  // The first nine placeholders are the new row. The tenth belongs to the update branch alone: a
  // fresh insert does not name created_at and leaves it to the column's default.
  SQLite::Statement q(db,
                      "INSERT INTO api_usage_records (connection_id, record_date, model_id, "
                      "input_tokens, output_tokens, cache_hit_tokens, cost_amount, cost_currency, "
                      "raw_response_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT(connection_id, record_date, model_id) DO UPDATE SET "
                      "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens, "
                      "cache_hit_tokens = excluded.cache_hit_tokens, "
                      "cost_amount = excluded.cost_amount, cost_currency = excluded.cost_currency, "
                      "raw_response_json = excluded.raw_response_json, created_at = ?");
  q.bind(1, connection_id);
  q.bind(2, record_date);
  q.bind(3, model_id);
  q.bind(4, input_tokens);
  q.bind(5, output_tokens);
  q.bind(6, cache_hit_tokens);
  q.bind(7, cost_amount);
  q.bind(8, cost_currency);
  q.bind(9, raw_response_json);
  q.bind(10, utc_now_store());
  q.exec();
}

std::optional<Json> get_api_usage_summary(Db& db, const std::string& model_id) {
  // Grouping keeps amounts in different currencies apart, and LIMIT 1 keeps one group: with CNY
  // and USD records only CNY is reported, record_count included. Without records GROUP BY yields
  // no row, where a plain aggregate would yield one row of nulls.
  SQLite::Statement q(db,
                      "SELECT SUM(input_tokens) AS total_input, SUM(output_tokens) AS total_output, "
                      "SUM(cache_hit_tokens) AS total_cache_hit, SUM(cost_amount) AS total_cost, "
                      "cost_currency, COUNT(*) AS record_count, MAX(record_date) AS latest_date "
                      "FROM api_usage_records WHERE model_id = ? "
                      "GROUP BY cost_currency ORDER BY cost_currency LIMIT 1");
  q.bind(1, model_id);
  if (!q.executeStep()) return std::nullopt;
  return row_object(q);
}

std::optional<Json> get_api_usage_summary(const std::string& model_id) {
  Db db = get_db();
  return get_api_usage_summary(db, model_id);
}

Json get_api_connection_summaries() {
  Db db = get_db();
  return read_api_connection_summaries(db);
}

Json read_api_connection_summaries(Db& db) {
  // The LEFT JOIN keeps active connections without usage: COALESCE turns their null sums into 0,
  // and COUNT(u.id) gives 0 where COUNT(*) would give 1.
  SQLite::Statement q(
      db,
      "SELECT c.id, c.name, c.model_id, c.last_synced_at, c.last_tested_at, c.api_balance_cny, "
      "c.api_balance_currency, c.api_balance_granted, c.api_balance_topped_up, "
      "c.api_balance_available, c.api_balance_fetched_at, "
      "COALESCE(SUM(u.cost_amount), 0.0) AS spent_cny, "
      "COALESCE(SUM(u.input_tokens + u.output_tokens), 0) AS total_tokens, "
      "COUNT(u.id) AS record_count "
      "FROM model_connections c LEFT JOIN api_usage_records u ON u.connection_id = c.id "
      "WHERE c.is_active = 1 GROUP BY c.id ORDER BY c.created_at DESC, c.id DESC");
  return all_rows(q);
}

double get_api_spent_total() {
  Db db = get_db();
  return read_api_spent_total(db);
}

double read_api_spent_total(Db& db) {
  // SUM over no rows is null, so COALESCE supplies the 0.0.
  return db.execAndGet("SELECT COALESCE(SUM(cost_amount), 0.0) FROM api_usage_records")
      .getDouble();
}

double get_api_spent_for_vendor(const std::string& vendor) {
  Db db = get_db();
  // This reads the totals of all models to answer for one vendor; for several vendors, call
  // api_spent_by_model once and pass its map to api_spent_for_vendor_in.
  return api_spent_for_vendor_in(api_spent_by_model(db), vendor);
}

ApiSpentByModel api_spent_by_model(Db& db) {
  ApiSpentByModel spent;
  SQLite::Statement q(db, "SELECT model_id, SUM(cost_amount) FROM api_usage_records GROUP BY model_id");
  while (q.executeStep()) {
    // SUM is null when every cost_amount of the model is null; such a model enters the map with
    // 0.0.
    spent[q.getColumn(0).getString()] = q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble();
  }
  return spent;
}

double api_spent_for_vendor_in(const ApiSpentByModel& spent, std::string_view vendor) {
  double total = 0.0;
  // Only registry ids are attributed, so spending on an unlisted id is part of
  // read_api_spent_total but of no vendor. Each matching entry adds its model's total, so an id
  // listed twice for one vendor would count twice.
  for (const auto& spec : ALL_REGISTRY) {
    if (spec.vendor != vendor) continue;
    const auto it = spent.find(spec.model_id);
    if (it != spent.end()) total += it->second;
  }
  return total;
}

}  // namespace abacor
