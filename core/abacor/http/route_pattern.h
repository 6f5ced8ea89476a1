#pragma once
// Route patterns matched in time linear in the path, never by recursion over
// its characters (a recursive regular expression let one long request path
// overflow the stack). The syntax is the small part of regular expressions
// the routes use:
//   text       itself (no regular-expression metacharacters)
//   ([^/]+)    one path segment, captured
//   (\d+)      decimal digits, captured
//   (.+)       anything not empty, captured (at most once per pattern)
//   .*         anything, not captured (only at the end)
// A segment or digits group is followed by the end or by text that it
// cannot itself take ("/" after a segment, a non-digit after digits), so
// that each is matched greedily; text follows a `(.+)` unless it ends the
// pattern.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace abacor::http {

class RoutePattern {
 public:
  // Throws std::invalid_argument for a pattern outside the syntax above.
  explicit RoutePattern(std::string_view pattern);

  // Whether `path` matches the whole pattern: the whole path first, then
  // each group's text in pattern order.
  std::optional<std::vector<std::string>> match(std::string_view path) const;

 private:
  enum class Kind { text, segment, digits, any, rest };
  struct Token {
    Kind kind;
    std::string text;
  };
  bool match_from(std::size_t token, std::size_t pos, std::string_view path,
                  std::vector<std::string>& groups) const;
  std::vector<Token> tokens_;
};

}  // namespace abacor::http
