/*
 * Compiles a route pattern once into a flat list of tokens, then walks that list against each
 * path. The constructor refuses patterns that one greedy pass could not match, so only a `(.+)`
 * ever needs more than one try. All recursive calls share one groups vector: a token appends its
 * capture before trying the rest and removes it when the rest fails.
 */
#include "abacor/http/route_pattern.h"

#include <stdexcept>

namespace abacor::http {

namespace {

// Holds '.' and the backslash too, so a dot in a route is refused whether plain or escaped;
// "/v1.0" throws.
constexpr std::string_view METACHARACTERS = "()[]{}*+?|\\^$.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

RoutePattern::RoutePattern(std::string_view pattern) {
  const auto fail = [&](const char* why) {
    throw std::invalid_argument("route pattern " + std::string(pattern) + ": " + why);
  };
  bool any_seen = false;
  for (std::size_t i = 0; i < pattern.size();) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("([^/]+)")) {
      tokens_.push_back({Kind::segment, {}});
      i += 7;
    } else if (rest.starts_with("(\\d+)")) {
      tokens_.push_back({Kind::digits, {}});
      i += 5;
    } else if (rest.starts_with("(.+)")) {
      if (any_seen) fail("more than one (.+) or .*");
      any_seen = true;
      tokens_.push_back({Kind::any, {}});
      i += 4;
    } else if (rest.starts_with(".*")) {
      if (any_seen) fail("more than one (.+) or .*");
      any_seen = true;
      tokens_.push_back({Kind::rest, {}});
      i += 2;
    } else if (METACHARACTERS.find(rest.front()) != std::string_view::npos) {
      fail("unsupported syntax");
    } else {
      // Neighbouring characters join one token, so a text token is never empty and never follows
      // another; the front() calls below rely on that.
      if (tokens_.empty() || tokens_.back().kind != Kind::text) tokens_.push_back({Kind::text, {}});
      tokens_.back().text += rest.front();
      ++i;
    }
  }
  for (std::size_t t = 0; t < tokens_.size(); ++t) {
    const bool last = t + 1 == tokens_.size();
    const Token* next = last ? nullptr : &tokens_[t + 1];
    switch (tokens_[t].kind) {
      case Kind::segment:
        if (next && (next->kind != Kind::text || next->text.front() != '/')) fail("([^/]+) before other than /");
        break;
      case Kind::digits:
        // Digits are taken greedily and never given back: "(\d+)5" on "125" would capture all of
        // "125" and leave nothing for the 5.
        if (next && (next->kind != Kind::text || is_digit(next->text.front()))) fail("(\\d+) before a digit");
        break;
      case Kind::any:
        if (next && next->kind != Kind::text) fail("(.+) before other than text");
        break;
      case Kind::rest:
        if (!last) fail(".* before the end");
        break;
      case Kind::text:
        break;
    }
  }
}

bool RoutePattern::match_from(std::size_t token, std::size_t pos, std::string_view path,
                              std::vector<std::string>& groups) const {
  // Recursion goes by tokens, never by characters: its depth is the
  // pattern's token count.
  if (token == tokens_.size()) return pos == path.size();
  const Token& t = tokens_[token];
  switch (t.kind) {
    case Kind::text:
      return path.substr(pos).starts_with(t.text) && match_from(token + 1, pos + t.text.size(), path, groups);
    case Kind::segment:
    case Kind::digits: {
      std::size_t end = pos;
      while (end < path.size() && (t.kind == Kind::segment ? path[end] != '/' : is_digit(path[end]))) ++end;
      if (end == pos) return false;
      groups.emplace_back(path.substr(pos, end - pos));
      if (match_from(token + 1, end, path, groups)) return true;
      // Takes the capture back so that an earlier `(.+)` can retry with a shorter one.
      groups.pop_back();
      return false;
    }
    case Kind::rest:
      return true;
    case Kind::any: {
      if (token + 1 == tokens_.size()) {
        if (pos >= path.size()) return false;
        groups.emplace_back(path.substr(pos));
        return true;
      }
      // The longest capture first, as a greedy expression takes it: the
      // text that follows, found from the right. What follows the text
      // holds no (.+), so each try is linear and stops at its first
      // mismatch.
      const std::string& after = tokens_[token + 1].text;
      std::size_t at = path.size();
      // `at` is above `pos` here, so `at - 1` cannot wrap, and the break keeps the capture from
      // being empty. With "/f/(.+)/v/(\d+)" and "/f/a/v/b/v/7", `pos` is 3, "/v/" is found at 8,
      // and the captures are "a/v/b" and "7".
      while (at > pos) {
        at = path.rfind(after, at - 1);
        if (at == std::string_view::npos || at <= pos) break;
        groups.emplace_back(path.substr(pos, at - pos));
        if (match_from(token + 1, at, path, groups)) return true;
        groups.pop_back();
      }
      return false;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> RoutePattern::match(std::string_view path) const {
  // Element 0 is the whole path, so the first group is at index 1.
  std::vector<std::string> groups{std::string(path)};
  if (!match_from(0, 0, path, groups)) return std::nullopt;
  return groups;
}

}  // namespace abacor::http
