#include "abacor/util/json.h"

#include <istream>
#include <utility>

namespace abacor {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_strict(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

namespace {

struct TooDeep {};

template <typename Input>
std::optional<Json> parse_bounded(Input&& input, int max_depth) {
  // The callback sees each container as it opens, so a document is refused
  // before anything deeper than the limit is built. nlohmann's parser keeps
  // its stack on the heap, but copying, comparing and writing out a value
  // recurse once per level: the limit keeps that recursion shallow.
  const Json::parser_callback_t guard = [max_depth](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    Json value = Json::parse(std::forward<Input>(input), guard, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, int max_depth) { return parse_bounded(text, max_depth); }

std::optional<Json> parse_json(std::istream& in, int max_depth) {
  if (!in) return std::nullopt;
  return parse_bounded(in, max_depth);
}

}  // namespace abacor
