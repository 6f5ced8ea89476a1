/*
 * Checks token counting against fixed reference counts, then at its edges: malformed UTF-8,
 * concurrent callers, rank files that cannot be loaded, and the estimate by characters. The
 * reference counts need the real rank table on disk, so a missing table stops that test at once.
 * The loading test writes damaged files into a temporary folder and expects a null tokenizer for
 * each.
 */
#include "abacor/optimizer/token_counter.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abacor/paths.h"
#include "support/temp_env.h"

namespace abacor::optimizer {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts of the reference cl100k_base encoder (encode_ordinary).
TEST(TokenCounter, CountsAsCl100kBase) {
  // Stop here when the table is missing: the counts below would then say nothing about the
  // encoder.
  ASSERT_NE(shared_tokenizer(), nullptr)
      << "rank data missing at " << tokenizer_dir() << "; run scripts/copy-ui-assets.sh";
  const struct {
    const char* name;
    std::string text;
    std::size_t tokens;
  } cases[] = {
      {"empty", "", 0},
      {"english",
       "The quick brown fox jumps over the lazy dog. It's 2024, and we're testing tokenizers!",
       23},
      {"code",
       "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n\n"
       "print([fib(i) for i in range(10)])  # 0, 1, 1, 2",
       55},
      {"chinese", "你好，世界！今天我们来测试一下分词器的准确性。", 24},
      {"emoji with joiners and skin tone", "👍🏽 ok 👨‍👩‍👧", 19},
      {"run of spaces before a word", "a   b", 3},
      {"a hundred spaces", "a" + std::string(100, ' ') + "b", 4},
      {"white space at the end", "end of line   \n   ", 5},
      {"contractions, ASCII apostrophe only", "I'm THEY'LL you’re", 7},
      {"U+180E is no white space", "Mongolian \u180Ea and\t\u180E\u180E so", 16},
      {"digits in threes", "1234567 89", 5},
      {"combining marks", "नमस्ते", 6},
      {"special token spelled out", " <|endoftext|>", 6},
      {"CRLF", "line one\r\nline two\r\n\r\n", 6},
      {"NUL and control characters", std::string("a\0b\x01" "c", 5), 5},
      {"8000 CJK characters", repeat("中", 8000), 8000},
      {"8000 letters", std::string(8000, 'a'), 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_tokens(c.text), c.tokens) << c.name;
  }
}

TEST(TokenCounter, InvalidUtf8CountsAsReplacementCharacters) {
  ASSERT_NE(shared_tokenizer(), nullptr);
  // A stray byte is read as U+FFFD, never refused.
  EXPECT_EQ(count_tokens("ok \xff ok"), count_tokens("ok \xEF\xBF\xBD ok"));
  // 0xC3 opens a two-byte sequence that never comes, so this covers input cut off in the middle of
  // a character.
  EXPECT_GT(count_tokens("\xc3"), 0u);
}

TEST(TokenCounter, SharedTokenizerIsSafeAcrossThreads) {
  const std::string text = repeat("git status 中文 🙂 ", 200);
  // Counted on one thread first, as the value the concurrent calls must reproduce.
  const std::size_t expected = count_tokens(text);
  std::vector<std::size_t> got(4);
  {
    // The jthreads join when this block ends, so got is complete before it is read. It has its
    // full size beforehand and each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // i is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] { got[i] = count_tokens(text); });
    }
  }
  for (const std::size_t n : got) EXPECT_EQ(n, expected);
}

TEST(TokenCounter, MissingOrBrokenDataGivesNoTokenizer) {
  testing::TempEnv env;
  const auto dir = env.dir();
  EXPECT_EQ(Cl100kTokenizer::load(dir / "absent.tiktoken"), nullptr);
  // The real table cut short: a complete table is required.
  std::ifstream in(tokenizer_dir() / std::string(CL100K_FILE_NAME), std::ios::binary);
  ASSERT_TRUE(in);
  std::ofstream out(dir / "short.tiktoken", std::ios::binary);
  std::string line;
  for (int i = 0; i < 1000 && std::getline(in, line); ++i) out << line << '\n';
  // Flushes the copied lines; otherwise load could see fewer of them than were written.
  out.close();
  EXPECT_EQ(Cl100kTokenizer::load(dir / "short.tiktoken"), nullptr);
  // The unnamed stream closes at the end of this statement, so the text is on disk before the next
  // load.
  std::ofstream(dir / "garbage.tiktoken") << "not a rank table\n";
  EXPECT_EQ(Cl100kTokenizer::load(dir / "garbage.tiktoken"), nullptr);
}

TEST(TokenCounter, CharacterEstimateIsTheFallback) {
  // Nine letters still give 2, so the quotient by four is rounded down, yet "a" gives 1 and not 0.
  // Eight Chinese characters also give 2 although they take 24 bytes, so characters are counted
  // and not bytes.
  const struct {
    std::string text;
    std::size_t tokens;
  } cases[] = {
      {"", 0}, {"a", 1}, {"abc", 1}, {"abcdefgh", 2}, {"abcdefghi", 2}, {"中文中文中文中文", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens_by_chars(c.text), c.tokens) << c.text;
}

}  // namespace
}  // namespace abacor::optimizer
