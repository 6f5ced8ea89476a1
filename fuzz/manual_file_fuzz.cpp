// A manual usage file, read as JSON (array or JSON Lines) and as CSV.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "abacor/ingest/manual_parser.h"

// Writes the input to a file and feeds it to both parsers, which must deliver events with
// input_tokens from 0 to MAX_TOKEN_COUNT or throw ParseError; anything else ends the process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The process id keeps parallel fuzzing processes out of each other's file.
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("abacor-fuzz-manual-" + std::to_string(getpid()));
  {
    // The inner block closes the stream, so the bytes are flushed before a parser opens the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto sink = [](abacor::ingest::UsageEvent&& e) {
    if (e.input_tokens < 0 || e.input_tokens > abacor::ingest::MAX_TOKEN_COUNT) std::abort();
  };
  try {
    abacor::ingest::parse_manual_json(file, sink);
  } catch (const abacor::ingest::ParseError&) {
  }
  try {
    abacor::ingest::parse_manual_csv(file, sink);
  } catch (const abacor::ingest::ParseError&) {
  }
  return 0;
}
