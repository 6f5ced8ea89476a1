#include "abacor/util/json.h"

namespace abacor {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_strict(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

namespace {

struct TooDeep {};

}  // namespace

std::optional<Json> parse_json(std::string_view text, int max_depth) {
  // The callback sees each container as it opens, so a document is refused
  // before anything deeper than the limit is built.
  const Json::parser_callback_t guard = [max_depth](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start ||
         event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    Json value = Json::parse(text, guard, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

}  // namespace abacor
