#pragma once
// Percent-encoding as URLs, query strings and RFC 5987 values use it.
#include <string>
#include <string_view>

namespace abacor {

// The value of a hexadecimal digit, or -1.
int hex_digit(char c);

// `text` with every %XX escape decoded (and '+' read as a space when
// `plus_as_space`, as query strings write it); a '%' not followed by two
// hexadecimal digits is kept as it stands.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace abacor
