#pragma once
// Stored rows as values: one set of helpers for turning a result row into
// JSON or optional values, and JSON scalars into bound parameters.
#include <optional>
#include <string>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

// The current row as an object keyed by column name, values in their stored
// types (integer, real, text, null). A BLOB is read as text.
Json row_object(SQLite::Statement& q);

// Every remaining row of `q` as row_object()s.
Json all_rows(SQLite::Statement& q);

// A column that may be null.
std::optional<double> column_real(SQLite::Statement& q, int column);
std::optional<std::string> column_text(SQLite::Statement& q, int column);

// null for an absent value.
template <typename T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// Binds a JSON scalar the way the store keeps it: booleans as 0/1. Objects
// and arrays have no column form: std::invalid_argument naming `what`.
void bind_json(SQLite::Statement& q, int index, const Json& value, const char* what = "field");

}  // namespace abacor
