#pragma once
// Small text helpers shared by every module. ASCII rules only: model names,
// keys and host names are compared without locale.
#include <cstdint>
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

// --- UTF-8 ---------------------------------------------------------------

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// (stray continuation bytes, truncated or overlong sequences, surrogates,
// code points past U+10FFFF) replaced by U+FFFD, one per maximal bad
// subpart, as Python's decode(errors="replace") does.
std::string utf8_replace_invalid(std::string_view text);

// The number of code points of well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `max_code_points` code points of well-formed UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points);

// The 64-bit FNV-1a hash of the bytes: the same on every platform and in
// every version, so it may be stored.
std::uint64_t stable_hash(std::string_view bytes);

}  // namespace abacor
