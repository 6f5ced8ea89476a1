#pragma once
// Small text helpers shared by every module. ASCII rules only: model names,
// keys and host names are compared without locale.
#include <optional>
#include <string>
#include <string_view>

namespace abacor {

// `text` without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// `text` with ASCII letters in lower case; other bytes (UTF-8 included) kept.
std::string to_lower(std::string_view text);

// The text as a finite real, as a user-facing number reader takes it: blanks
// around it and a leading '+' allowed, nothing else; nullopt otherwise.
std::optional<double> parse_real(std::string_view text);

}  // namespace abacor
