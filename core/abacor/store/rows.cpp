/*
 * Converts between SQLite rows and JSON or optional values. Reading follows the type stored in
 * each row's value, not the declared column type, so one column may give an integer in one row and
 * text in the next.
 */
#include "abacor/store/rows.h"

#include <cstdint>
#include <stdexcept>

namespace abacor {

Json row_object(SQLite::Statement& q) {
  Json row = Json::object();
  for (int i = 0; i < q.getColumnCount(); ++i) {
    const SQLite::Column c = q.getColumn(i);
    if (c.isInteger()) {
      row[c.getName()] = c.getInt64();
    } else if (c.isFloat()) {
      row[c.getName()] = c.getDouble();
    } else if (c.isNull()) {
      row[c.getName()] = nullptr;
    } else {
      row[c.getName()] = c.getString();
    }
  }
  return row;
}

// Steps before it reads, so a row the caller has already stepped onto is left out.
Json all_rows(SQLite::Statement& q) {
  Json rows = Json::array();
  while (q.executeStep()) rows.push_back(row_object(q));
  return rows;
}

std::optional<double> column_real(SQLite::Statement& q, int column) {
  const auto c = q.getColumn(column);
  // SQLite reads NULL as 0.0; the test keeps a missing value apart from a stored zero.
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

std::optional<std::string> column_text(SQLite::Statement& q, int column) {
  const auto c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

void bind_json(SQLite::Statement& q, int index, const Json& value, const char* what) {
  if (value.is_null()) {
    q.bind(index);
  } else if (value.is_boolean()) {
    q.bind(index, value.get<bool>() ? 1 : 0);
  } else if (value.is_number_integer()) {
    // is_number() also holds for integers, so they are taken first; otherwise they would be bound
    // as REAL.
    q.bind(index, value.get<std::int64_t>());
  } else if (value.is_number()) {
    q.bind(index, value.get<double>());
  } else if (value.is_string()) {
    q.bind(index, value.get<std::string>());
  } else {
    throw std::invalid_argument(std::string(what) + " must be a scalar");
  }
}

}  // namespace abacor
