#pragma once
// Token counts under the BPE encoding "cl100k_base": the rank table is the
// standard cl100k_base.tiktoken file (one "<base64 bytes> <rank>" line per
// token), the text is pre-split with the encoding's pattern (PCRE2) and each
// piece merged pair by pair, lowest rank first. Special-token spellings such
// as "<|endoftext|>" count as ordinary text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace abacor::optimizer {

inline constexpr std::size_t CL100K_TOKEN_COUNT = 100256;
inline constexpr std::string_view CL100K_FILE_NAME = "cl100k_base.tiktoken";

class Cl100kTokenizer {
 public:
  // The tokenizer of a rank file, or nullptr when the file is missing or is
  // not a complete cl100k_base table (100,256 tokens, ranks 0..100255).
  static std::unique_ptr<Cl100kTokenizer> load(const std::filesystem::path& file);

  ~Cl100kTokenizer();
  Cl100kTokenizer(const Cl100kTokenizer&) = delete;
  Cl100kTokenizer& operator=(const Cl100kTokenizer&) = delete;

  // The number of tokens of `text`; bytes that are not well-formed UTF-8
  // count as U+FFFD. Thread-safe.
  std::size_t count(std::string_view text) const;

 private:
  struct Impl;
  explicit Cl100kTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The character estimate used when no tokenizer is at hand: code points ÷ 4,
// rounded down, at least 1; 0 for empty text.
std::size_t estimate_tokens_by_chars(std::string_view text);

// The process-wide tokenizer, loaded from tokenizer_dir() on first use
// (once, thread-safe), or nullptr when its data is missing or broken.
const Cl100kTokenizer* shared_tokenizer();

// 0 for empty text; otherwise the cl100k_base token count of `text`, or the
// character estimate when the tokenizer is not available. Thread-safe.
std::size_t count_tokens(std::string_view text);

}  // namespace abacor::optimizer
