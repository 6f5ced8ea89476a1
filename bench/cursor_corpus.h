#pragma once
// A Cursor global state database shaped like a real one, for benchmarks:
// 20,000 bubbles with token counts 0 and long chat texts, 300 composers with
// context sizes, checkpointId: and codeBlockDiff: families; about
// `target_mb` MB.

#include <cstddef>
#include <filesystem>
#include <string>

namespace abacor::bench {

// About `bytes` of chat-like text (words, Chinese included, escaped line
// ends), varied by `seed`.
std::string chat_text(std::size_t bytes, std::size_t seed);

void make_cursor_db(const std::filesystem::path& path, std::size_t target_mb);

}  // namespace abacor::bench
