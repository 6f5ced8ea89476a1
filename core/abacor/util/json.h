#pragma once
// JSON values of the whole application. Replies keep their keys in the order
// they were set, so `Json` is nlohmann's ordered_json.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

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

// How deep JSON from outside (request bodies, files) may nest. Deeper text
// is refused: handling it (serialising, comparing, recursive walks) would
// need a stack as deep as the text, and a few kilobytes of brackets could
// end the process.
inline constexpr int MAX_JSON_DEPTH = 256;

// Parses outside JSON text; nullopt when it is not JSON or nests deeper than
// `max_depth` levels (arrays and objects). Never throws. Every value it
// returns can be copied, compared, walked and written out safely: this is
// the one way JSON from files and requests comes in.
std::optional<Json> parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);
// The same for the rest of a stream (a whole file), read without a copy of
// its text; nullopt also when the stream fails.
std::optional<Json> parse_json(std::istream& in, int max_depth = MAX_JSON_DEPTH);

}  // namespace abacor
