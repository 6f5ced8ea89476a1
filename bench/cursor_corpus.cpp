/*
 * Builds a synthetic SQLite database of key-value rows for benchmarks. chat_text supplies filler
 * that is already escaped for JSON, and make_cursor_db pastes it straight into hand-built JSON
 * documents, so no serializer runs. Row counts are fixed and only the text length grows with the
 * requested size. All rows go through one prepared statement inside one transaction.
 */
#include "cursor_corpus.h"

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace abacor::bench {

namespace fs = std::filesystem;

// Cycles through the eight words from index seed % 8 and appends whole words, so the result can
// pass `bytes` by part of a word. The last word ends in a backslash and an n, not a real line end,
// which keeps the text valid inside a JSON string.
std::string chat_text(std::size_t bytes, std::size_t seed) {
  std::string text;
  text.reserve(bytes);
  const char* words[] = {"refactor ", "the ", "parser ", "so ", "that ", "中文说明 ", "tests ", "pass\\n"};
  for (std::size_t i = seed; text.size() < bytes; ++i) text += words[i % 8];
  return text;
}

void make_cursor_db(const fs::path& path, std::size_t target_mb) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
  // There is no IF NOT EXISTS, so `path` must not already hold these tables, or the call throws.
  db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  const std::size_t bubbles = 20000;
  // About 85% of the bytes are bubbles, the rest checkpoints and diffs.
  const std::size_t bubble_bytes = target_mb * 1024 * 1024 * 85 / 100 / bubbles;
  // 4000 is the two families of 2000 rows written last. For 1024 MB this gives 40,265 bytes each,
  // against 45,634 per bubble.
  const std::size_t other_bytes = target_mb * 1024 * 1024 * 15 / 100 / 4000;
  SQLite::Transaction tx(db);
  SQLite::Statement put(db, "INSERT INTO cursorDiskKV VALUES (?, ?)");
  const auto insert = [&](const std::string& key, const std::string& value) {
    put.bind(1, key);
    put.bind(2, value);
    put.exec();
    put.reset();
  };
  const std::string text = chat_text(bubble_bytes, 0);
  for (std::size_t i = 0; i < bubbles; ++i) {
    insert("bubbleId:composer-" + std::to_string(i % 300) + ":" + std::to_string(i),
           R"({"_v":3,"type":)" + std::to_string(1 + i % 2) + R"(,"bubbleId":")" + std::to_string(i) +
               R"(","text":")" + text + R"(","tokenCount":{"inputTokens":0,"outputTokens":0},"createdAt":)" +
               std::to_string(1750000000000 + i * 1000) + "}");
  }
  // The same 300 ids that the bubble keys cycle through with i % 300, so each composer owns 66 or
  // 67 bubbles. The 2000 spaces pad the row while its array stays empty and valid.
  for (std::size_t i = 0; i < 300; ++i) {
    insert("composerData:composer-" + std::to_string(i),
           R"({"_v":10,"composerId":"composer-)" + std::to_string(i) + R"(","name":"对话 )" + std::to_string(i) +
               R"(","createdAt":)" + std::to_string(1750000000000 + i * 60000) +
               R"(,"modelConfig":{"modelName":"default"},"contextTokensUsed":)" + std::to_string(1000 + i * 37) +
               R"(,"promptTokenBreakdown":{"totalUsedTokens":0,"categories":[{"id":"rules","estimatedTokens":900}]},)"
               R"("workspaceIdentifier":{"uri":{"$mid":1,"external":"file:///home/u/app"}},"fullConversationHeadersOnly":[)" +
               std::string(2000, ' ') + "]}");
  }
  const std::string blob = chat_text(other_bytes, 3);
  for (std::size_t i = 0; i < 2000; ++i) {
    insert("checkpointId:c:" + std::to_string(i), R"({"files":[],"text":")" + blob + "\"}");
    insert("codeBlockDiff:c:" + std::to_string(i), R"({"diff":")" + blob + "\"}");
  }
  tx.commit();
}

}  // namespace abacor::bench
