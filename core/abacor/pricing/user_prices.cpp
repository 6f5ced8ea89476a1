/*
 * Reads, upserts and deletes the user's own model prices in user_model_prices. Both writes run
 * their statement inside run_on_connection, which supplies the connection, while reading uses the
 * given one directly. A cache price the user left out travels as an empty optional, as SQL NULL in
 * the table and as null in JSON, so it stays distinct from a price of 0.
 */
#include "abacor/pricing/user_prices.h"

#include "abacor/store/rows.h"
#include "abacor/util/time.h"

namespace abacor {

namespace {

Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

void bind_optional(SQLite::Statement& q, int index, const std::optional<double>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    // Binding without a value stores SQL NULL; a 0.0 here would price the cache tokens at nothing.
    q.bind(index);
  }
}

}  // namespace

Json UserModelPrice::to_json() const {
  return Json{{"model", model},
              {"currency", currency},
              {"input_per_m", input_per_m},
              {"cache_read_per_m", optional_json(cache_read_per_m)},
              {"cache_write_per_m", optional_json(cache_write_per_m)},
              {"output_per_m", output_per_m},
              {"source_note", source_note},
              {"updated_at", updated_at}};
}

std::map<std::string, UserModelPrice, std::less<>> read_user_prices(Db& db) {
  std::map<std::string, UserModelPrice, std::less<>> out;
  SQLite::Statement q(db,
                      "SELECT model, currency, input_per_m, cache_read_per_m, cache_write_per_m, "
                      "output_per_m, source_note, updated_at FROM user_model_prices");
  while (q.executeStep()) {
    UserModelPrice p;
    p.model = q.getColumn(0).getString();
    p.currency = q.getColumn(1).getString();
    p.input_per_m = q.getColumn(2).getDouble();
    p.cache_read_per_m = column_real(q, 3);
    p.cache_write_per_m = column_real(q, 4);
    p.output_per_m = q.getColumn(5).getDouble();
    p.source_note = q.getColumn(6).getString();
    p.updated_at = q.getColumn(7).getString();
    // The key is copied before the record is moved from, because std::pair builds its first member
    // before its second.
    out.emplace(p.model, std::move(p));
  }
  return out;
}

void save_user_price(const UserModelPrice& price, Db* conn) {
  run_on_connection(conn, [&](Db& db) {
    // The whole row is replaced, so a cache price missing from `price` clears one stored earlier.
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO user_model_prices (model, currency, input_per_m, "
                        "cache_read_per_m, cache_write_per_m, output_per_m, source_note, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, price.model);
    q.bind(2, price.currency);
    q.bind(3, price.input_per_m);
    bind_optional(q, 4, price.cache_read_per_m);
    bind_optional(q, 5, price.cache_write_per_m);
    q.bind(6, price.output_per_m);
    q.bind(7, price.source_note);
    // The time of saving is stored; price.updated_at is ignored.
    q.bind(8, utc_now_z());
    q.exec();
  });
}

bool delete_user_price(std::string_view model, Db* conn) {
  int deleted = 0;
  run_on_connection(conn, [&](Db& db) {
    SQLite::Statement q(db, "DELETE FROM user_model_prices WHERE model = ?");
    q.bind(1, std::string(model));
    // exec returns the number of rows changed, 0 when the name has no price.
    deleted = q.exec();
  });
  return deleted > 0;
}

}  // namespace abacor
