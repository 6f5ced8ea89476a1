/*
 * Trims, measures, cuts, repairs and hashes text, and reads numbers from it, with no state kept
 * between calls. The repair checks each UTF-8 sequence in full, while the length and prefix
 * functions only tell lead bytes from continuation bytes, so their counts mean code points only
 * for well-formed text. The trimmed text and the prefix are views into the caller's buffer, which
 * must outlive them.
 */
#include "abacor/util/text.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace abacor {

std::string_view trim(std::string_view text) {
  // The cast matters: isspace is undefined for the negative values a plain char can hold.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// from_chars rejects a leading plus, so one is removed first; it also ignores the locale, so the
// decimal mark is always a point.
std::optional<double> parse_real(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used, so "12px" fails, as does empty text. "1e999" is out of range, and
  // "inf" and "nan" parse but are not finite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

namespace {

// The length of the well-formed sequence starting at text[i], or 0 when the
// bytes there do not form one. `bad` receives how many bytes make up the
// maximal ill-formed subpart (at least 1), which one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte only. The narrowed cases refuse overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Counts the bytes accepted so far: in E2 82 41 the third byte fails, bad stays 2, and 41 is
    // read again as a letter.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string utf8_replace_invalid(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // Most texts are valid: copy nothing until the first bad byte.
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(text, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  // Only a guess at the size: a lone bad byte grows to three, so the result can still exceed it.
  out.reserve(text.size() + 8);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(text, i, bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // A truncated sequence is one bad subpart; the byte that broke it
      // starts over.
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so C3 A9 counts as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts just before the lead byte that would exceed the limit, never inside a character: for
      // 61 C3 A9 E4 B8 AD and a limit of 2, the first three bytes remain.
      if (seen == max_code_points) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::uint64_t stable_hash(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // The cast keeps the result the same whether char is signed or not; the multiplication wraps
    // at 64 bits by design of unsigned arithmetic.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace abacor
