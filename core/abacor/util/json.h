#pragma once
// JSON values of the whole application. Replies keep their keys in the order
// they were set, so `Json` is nlohmann's ordered_json.

#include <string>

#include <nlohmann/json.hpp>

namespace abacor {

using Json = nlohmann::ordered_json;

// Compact JSON text with non-ASCII characters written as themselves (UTF-8),
// the form used for replies and for JSON stored in the store. Invalid UTF-8
// in strings is replaced by U+FFFD rather than throwing.
std::string dump_json(const Json& value);

// Like dump_json but throws nlohmann::json::type_error on invalid UTF-8,
// for callers that must refuse what cannot be serialised.
std::string dump_json_strict(const Json& value);

}  // namespace abacor
