#pragma once
// A generator of realistic Claude Code log trees for benchmarks: sessions of
// user prompts, tool results of 1-50 KB (code with Chinese comments, command
// output with escapes), assistant replies split over 1-4 lines (one per
// content block) whose early lines carry placeholder output counts,
// sidechain replays and resumed-session copies of replies, summaries, and a
// few truncated lines. About 60% of the bytes are in lines without usage.
// Output is deterministic for a given seed; memory stays small whatever the
// size written.

#include <cstdint>
#include <filesystem>

namespace abacor::bench {

struct CorpusStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t usage_lines = 0;  // lines that carry a usage object (whole ones)
  std::uint64_t usage_bytes = 0;
  std::uint64_t calls = 0;  // distinct model calls: what a correct parser yields
  std::uint64_t input_tokens = 0;   // over the calls, as a correct parser sums them
  std::uint64_t output_tokens = 0;

  CorpusStats& operator+=(const CorpusStats& o);
};

// Writes one session log of about `bytes` bytes.
CorpusStats write_claude_session(const std::filesystem::path& file, std::uint64_t bytes,
                                 std::uint64_t seed);

// Writes a tree like ~/.claude/projects: a dozen project folders holding
// many small sessions (50 KB up to `small_max` bytes) and a few large ones
// (a third of the bytes), about `total_bytes` in all.
CorpusStats write_claude_tree(const std::filesystem::path& root, std::uint64_t total_bytes,
                              std::uint64_t seed, std::uint64_t small_max = 6'000'000);

// The tree of write_claude_tree under `projects`, written once and reused
// while the manifest beside it (corpus.txt in its parent) names the same
// size and seed; the manifest keeps the tree's figures.
CorpusStats cached_claude_tree(const std::filesystem::path& projects, std::uint64_t size,
                               std::uint64_t seed, std::uint64_t small_max = 6'000'000);

// Reads every file under `dir` (or the file `dir`) once, so that runs that
// follow find it in the page cache.
void warm_tree(const std::filesystem::path& dir);

// Every log under `projects`, one after the other in name order, in the
// file `out` (written once: kept while it has their total size).
std::filesystem::path concatenated_tree(const std::filesystem::path& projects, const std::filesystem::path& out);

}  // namespace abacor::bench
