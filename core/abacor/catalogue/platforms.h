#pragma once
// AI coding tools through which tokens are spent ("platforms"), each with a
// default monthly budget. Constant data; safe to read from any thread.

#include <array>
#include <span>
#include <string_view>

namespace abacor {

struct PlatformInfo {
  std::string_view key;  // equals the event `source` value of the tool
  std::string_view name;
  std::string_view vendor;  // the company behind the tool
  std::string_view region;
  std::string_view description;
  std::string_view website;
  double default_budget_cny;  // CNY per month
  std::span<const std::string_view> typical_models;  // registry ids
};

// The five known platforms in listing order. Event sources without an entry
// (continue, codeium, echobird, graphify, manual) have no platform budget.
extern const std::array<PlatformInfo, 5> PLATFORMS;

// The platform whose key equals `key` lower-cased; nullptr for an empty or
// unknown key.
const PlatformInfo* get_platform(std::string_view key);

// Display names of the event sources the readers know, in the pages' own
// spelling (web/static/js/format.js holds the same table; a test keeps the
// two equal).
struct ToolName {
  std::string_view source;
  std::string_view name;
};
extern const std::array<ToolName, 26> TOOL_NAMES;

// The display name of `source` (compared lower-cased), or nullptr for a
// source without one.
const std::string_view* tool_display_name(std::string_view source);

}  // namespace abacor
