/*
 * Reduces a logged model name to one lookup key by taking off a single wrapper at a time until
 * nothing more matches. strip_prefix and strip_suffix edit the string in place and report whether
 * they removed anything, and normalize_model_name loops on those answers, so wrappers may be
 * nested in any order. The length checks in both leave at least one character, so a strip cannot
 * empty a name.
 */
#include "abacor/pricing/model_names.h"

#include <array>

#include "abacor/util/text.h"

namespace abacor {

namespace {

// Prefixes that gateways and clouds put before a vendor's own model id.
constexpr std::array<std::string_view, 27> PROVIDER_PREFIXES = {
    "openrouter/", "anthropic/", "openai/",   "z-ai/",      "zai/",        "zhipu/",      "zhipuai/",
    "bedrock/",    "vertex_ai/", "vertex/",   "azure/",     "azure_ai/",   "xai/",        "x-ai/",
    "deepseek/",   "moonshot/",  "moonshotai/", "qwen/",    "alibaba/",    "dashscope/",  "google/",
    "gemini/",     "minimax/",   "bytedance/", "volcengine/", "github_copilot/", "litellm/"};

// Bedrock's regional and vendor dots: "us.anthropic.claude-...".
constexpr std::array<std::string_view, 9> DOTTED_PREFIXES = {"us.", "eu.", "apac.", "global.",
                                                             "anthropic.", "meta.", "amazon.",
                                                             "mistral.", "deepseek."};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The range test keeps an eight-digit tail such as 12345678 (year 1234) as part of the name. The
// digit check must come first, because std::stoi throws on text that is not a number.
bool plausible_date(std::string_view yyyymmdd) {
  if (yyyymmdd.size() != 8 || !all_digits(yyyymmdd)) return false;
  const int year = std::stoi(std::string(yyyymmdd.substr(0, 4)));
  const int month = std::stoi(std::string(yyyymmdd.substr(4, 2)));
  const int day = std::stoi(std::string(yyyymmdd.substr(6, 2)));
  return year >= 2020 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The length of a trailing date suffix of `s` (with its separator), or 0.
std::size_t date_suffix_length(std::string_view s) {
  // -YYYYMMDD or @YYYYMMDD
  if (s.size() > 9) {
    const char sep = s[s.size() - 9];
    if ((sep == '-' || sep == '@') && plausible_date(s.substr(s.size() - 8))) return 9;
  }
  // -YYYY-MM-DD or @YYYY-MM-DD
  if (s.size() > 11) {
    const std::string_view tail = s.substr(s.size() - 10);
    const char sep = s[s.size() - 11];
    if ((sep == '-' || sep == '@') && tail[4] == '-' && tail[7] == '-') {
      std::string compact;
      compact.append(tail.substr(0, 4)).append(tail.substr(5, 2)).append(tail.substr(8, 2));
      if (plausible_date(compact)) return 11;
    }
  }
  return 0;
}

bool strip_prefix(std::string& s) {
  for (std::string_view p : PROVIDER_PREFIXES) {
    if (s.size() > p.size() && s.compare(0, p.size(), p) == 0) {
      s.erase(0, p.size());
      return true;
    }
  }
  for (std::string_view p : DOTTED_PREFIXES) {
    if (s.size() > p.size() && s.compare(0, p.size(), p) == 0) {
      s.erase(0, p.size());
      return true;
    }
  }
  return false;
}

// Removes at most one suffix per call; a date behind another suffix is reached on the next round.
bool strip_suffix(std::string& s) {
  // Bedrock's "-v1:0" before the variant rule, which would leave "-v1".
  if (const auto v = s.rfind("-v"); v != std::string::npos && v > 0) {
    const std::string_view tail = std::string_view(s).substr(v + 2);
    const auto colon = tail.find(':');
    if (colon != std::string_view::npos && all_digits(tail.substr(0, colon)) &&
        all_digits(tail.substr(colon + 1))) {
      s.erase(v);
      return true;
    }
  }
  if (const auto colon = s.rfind(':'); colon != std::string::npos && colon > 0) {
    s.erase(colon);
    return true;
  }
  if (const std::size_t n = date_suffix_length(s)) {
    s.erase(s.size() - n);
    return true;
  }
  return false;
}

}  // namespace

std::string normalize_model_name(std::string_view name) {
  std::string s = to_lower(trim(name));
  // Each true result has shortened the string, so the loop ends.
  // "us.anthropic.claude-sonnet-4-5-20250929-v1:0" loses "us.", "anthropic.", "-v1:0" and
  // "-20250929" in four rounds, leaving "claude-sonnet-4-5".
  while (strip_prefix(s) || strip_suffix(s)) {
  }
  // A strip can expose inner blanks: "openai/ gpt-5" is " gpt-5" after the loop.
  return std::string(trim(s));
}

}  // namespace abacor
