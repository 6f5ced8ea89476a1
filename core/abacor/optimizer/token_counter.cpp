#include "abacor/optimizer/token_counter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <queue>
#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/util/text.h"

namespace abacor::optimizer {

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// The encoding's pre-split pattern. `\s` is spelled out as Unicode
// White_Space, the set the reference implementation's regex engine means by
// it: PCRE2's own `\s` under UCP also takes U+180E (Mongolian vowel
// separator), which splits such texts differently. `$` is written `\z`.
constexpr const char* SPLIT_PATTERN =
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\p{L}\p{N}]++[\r\n]*+|[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]++\z|[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]*[\r\n]|[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]+(?![^\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])|[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

// Pieces up to this length merge with a linear scan for the best pair;
// longer ones (a paragraph of CJK without punctuation is one piece of tens
// of kilobytes) with a heap, which keeps them from going quadratic.
constexpr std::size_t SCAN_MERGE_MAX = 64;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    const int v = base64_value(in[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return false;
  }
  return !out.empty();
}

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

}  // namespace

struct Cl100kTokenizer::Impl {
  std::string bytes;                   // every token's bytes, in rank order
  std::vector<std::uint32_t> offset;   // per rank: where its bytes begin
  std::vector<std::uint8_t> length;    // per rank: how many bytes (at most 128)
  std::vector<std::uint32_t> slots;    // open addressing: rank + 1, 0 when free
  std::size_t mask = 0;
  pcre2_code* pattern = nullptr;

  ~Impl() { pcre2_code_free(pattern); }

  std::string_view token(std::uint32_t rank) const {
    return std::string_view(bytes).substr(offset[rank], length[rank]);
  }

  std::uint32_t rank_of(std::string_view piece) const {
    if (piece.size() > 128) return NONE;
    for (std::size_t i = hash_bytes(piece) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots[i];
      if (slot == 0) return NONE;
      if (token(slot - 1) == piece) return slot - 1;
    }
  }

  bool insert(std::uint32_t rank) {
    const std::string_view key = token(rank);
    for (std::size_t i = hash_bytes(key) & mask;; i = (i + 1) & mask) {
      if (slots[i] == 0) {
        slots[i] = rank + 1;
        return true;
      }
      if (token(slots[i] - 1) == key) return false;
    }
  }

  std::size_t merge_count(std::string_view piece) const;
  std::size_t merge_count_long(std::string_view piece) const;
  std::size_t bpe_count(std::string_view piece) const {
    if (piece.size() <= 1 || rank_of(piece) != NONE) return piece.empty() ? 0 : 1;
    return piece.size() <= SCAN_MERGE_MAX ? merge_count(piece) : merge_count_long(piece);
  }
};

// Parts start as single bytes; the adjacent pair whose join has the lowest
// rank merges first, the leftmost of equal ranks.
std::size_t Cl100kTokenizer::Impl::merge_count(std::string_view piece) const {
  std::array<std::size_t, SCAN_MERGE_MAX + 1> start{};
  std::array<std::uint32_t, SCAN_MERGE_MAX + 1> rank{};
  std::size_t parts = piece.size();  // start[0..parts] with start[parts] = size
  for (std::size_t i = 0; i <= parts; ++i) start[i] = i;
  auto pair_rank = [&](std::size_t i) {
    return i + 2 <= parts ? rank_of(piece.substr(start[i], start[i + 2] - start[i])) : NONE;
  };
  for (std::size_t i = 0; i + 1 < parts; ++i) rank[i] = pair_rank(i);
  while (parts > 1) {
    std::size_t best = 0;
    std::uint32_t min = NONE;
    for (std::size_t i = 0; i + 1 < parts; ++i) {
      if (rank[i] < min) {
        min = rank[i];
        best = i;
      }
    }
    if (min == NONE) break;
    for (std::size_t i = best + 1; i < parts; ++i) {
      start[i] = start[i + 1];
      rank[i] = rank[i + 1];
    }
    --parts;
    rank[best] = pair_rank(best);
    if (best > 0) rank[best - 1] = pair_rank(best - 1);
  }
  return parts;
}

// The same merge order with a heap of (rank, start of the pair's left part,
// end of the pair); entries that a merge made stale are skipped when popped.
std::size_t Cl100kTokenizer::Impl::merge_count_long(std::string_view piece) const {
  const std::size_t n = piece.size();
  std::vector<std::size_t> next(n), prev(n);
  std::vector<char> alive(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? n : i - 1;
  }
  struct Entry {
    std::uint32_t rank;
    std::size_t left;
    std::size_t end;
    bool operator>(const Entry& o) const {
      return rank != o.rank ? rank > o.rank : left > o.left;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  auto push = [&](std::size_t left) {
    if (left >= n || next[left] >= n) return;
    const std::size_t end = next[next[left]];
    const std::uint32_t r = rank_of(piece.substr(left, end - left));
    if (r != NONE) heap.push({r, left, end});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) push(i);
  std::size_t parts = n;
  while (!heap.empty()) {
    const Entry e = heap.top();
    heap.pop();
    if (!alive[e.left] || next[e.left] >= n || next[next[e.left]] != e.end) continue;
    const std::size_t mid = next[e.left];
    alive[mid] = 0;
    next[e.left] = next[mid];
    if (next[mid] < n) prev[next[mid]] = e.left;
    --parts;
    push(e.left);
    if (prev[e.left] < n) push(prev[e.left]);
  }
  return parts;
}

Cl100kTokenizer::Cl100kTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cl100kTokenizer::~Cl100kTokenizer() = default;

std::unique_ptr<Cl100kTokenizer> Cl100kTokenizer::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->offset.assign(CL100K_TOKEN_COUNT, NONE);
  impl->length.assign(CL100K_TOKEN_COUNT, 0);
  std::vector<std::string> by_rank(CL100K_TOKEN_COUNT);
  std::string line, decoded;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos || ++lines > CL100K_TOKEN_COUNT) return nullptr;
    std::uint64_t rank = 0;
    const std::string_view digits = std::string_view(line).substr(space + 1);
    if (digits.empty() || digits.size() > 7) return nullptr;
    for (const char c : digits) {
      if (c < '0' || c > '9') return nullptr;
      rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (rank >= CL100K_TOKEN_COUNT || !by_rank[rank].empty()) return nullptr;
    if (!base64_decode(std::string_view(line).substr(0, space), decoded) || decoded.size() > 128) {
      return nullptr;
    }
    by_rank[rank] = decoded;
  }
  if (lines != CL100K_TOKEN_COUNT) return nullptr;
  for (std::uint32_t r = 0; r < CL100K_TOKEN_COUNT; ++r) {
    impl->offset[r] = static_cast<std::uint32_t>(impl->bytes.size());
    impl->length[r] = static_cast<std::uint8_t>(by_rank[r].size());
    impl->bytes += by_rank[r];
  }
  impl->slots.assign(std::size_t{1} << 18, 0);
  impl->mask = impl->slots.size() - 1;
  for (std::uint32_t r = 0; r < CL100K_TOKEN_COUNT; ++r) {
    if (!impl->insert(r)) return nullptr;  // the same bytes twice
  }
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl->pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(SPLIT_PATTERN), PCRE2_ZERO_TERMINATED,
                                PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr);
  if (!impl->pattern) return nullptr;
  // Without JIT the pattern still matches, only slower.
  pcre2_jit_compile(impl->pattern, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<Cl100kTokenizer>(new Cl100kTokenizer(std::move(impl)));
}

std::size_t Cl100kTokenizer::count(std::string_view text) const {
  if (text.empty()) return 0;
  const std::string clean = utf8_replace_invalid(text);
  const auto subject = reinterpret_cast<PCRE2_SPTR>(clean.data());
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(impl_->pattern, nullptr), &pcre2_match_data_free);
  std::size_t tokens = 0;
  std::size_t off = 0;
  std::uint32_t options = 0;  // the first call checks the UTF-8, the others need not
  while (off < clean.size()) {
    int rc = pcre2_match(impl_->pattern, subject, clean.size(), off, options, md.get(), nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(impl_->pattern, subject, clean.size(), off, options | PCRE2_NO_JIT,
                       md.get(), nullptr);
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (rc < 0 || ov[0] != off || ov[1] <= off) {
      // Every code point is matched by some branch, so this does not happen;
      // should it, the rest is merged as one piece rather than lost.
      tokens += impl_->bpe_count(std::string_view(clean).substr(off));
      break;
    }
    tokens += impl_->bpe_count(std::string_view(clean).substr(off, ov[1] - off));
    off = ov[1];
    options = PCRE2_NO_UTF_CHECK;
  }
  return tokens;
}

std::size_t estimate_tokens_by_chars(std::string_view text) {
  if (text.empty()) return 0;
  return std::max<std::size_t>(1, utf8_length(utf8_replace_invalid(text)) / 4);
}

const Cl100kTokenizer* shared_tokenizer() {
  static const std::unique_ptr<Cl100kTokenizer> tokenizer = [] {
    const auto file = tokenizer_dir() / std::string(CL100K_FILE_NAME);
    auto loaded = Cl100kTokenizer::load(file);
    if (!loaded) {
      log::get("abacor.optimizer.tokenizer")
          ->warn("cl100k_base data not usable at {}; counting characters / 4", file.string());
    }
    return loaded;
  }();
  return tokenizer.get();
}

std::size_t count_tokens(std::string_view text) {
  if (text.empty()) return 0;
  if (const Cl100kTokenizer* t = shared_tokenizer()) return t->count(text);
  return estimate_tokens_by_chars(text);
}

}  // namespace abacor::optimizer
