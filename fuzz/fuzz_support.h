#pragma once
// What the reader targets share: the input as a file of a given name (for
// readers that take a path), and the promises every event keeps.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "abacor/ingest/event_store.h"
#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"

namespace abacor::fuzz {

// A folder of this process's own below the temporary folder.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("abacor-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The input written to `name` in the scratch folder, replacing what it held.
inline std::filesystem::path input_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

inline void require_utf8(const std::optional<std::string>& text) {
  if (text && !simdjson::validate_utf8(text->data(), text->size())) std::abort();
}

// raw_json is UTF-8 cut to its limit.
inline void check_raw_json(const ingest::UsageEvent& e) {
  require_utf8(e.raw_json);
  if (e.raw_json && ingest::cut_chars(*e.raw_json) != *e.raw_json) std::abort();
}

// Every text of an event is UTF-8.
inline void check_texts(const ingest::UsageEvent& e) {
  for (const auto* text : {&e.source, &e.timestamp, &e.event_type, &e.model, &e.raw_json, &e.session_id, &e.project}) {
    require_utf8(*text);
  }
}

// Every text of an event is UTF-8 and raw_json is cut to its limit.
inline void check_event(const ingest::UsageEvent& e) {
  check_texts(e);
  check_raw_json(e);
}

// Token counts are whole numbers from 0 to MAX_TOKEN_COUNT.
inline void check_counts(const ingest::UsageEvent& e) {
  for (const std::int64_t n : {e.input_tokens, e.output_tokens}) {
    if (n < 0 || n > ingest::MAX_TOKEN_COUNT) std::abort();
  }
}

inline void check_events(const std::vector<ingest::UsageEvent>& events) {
  for (const auto& e : events) {
    check_event(e);
    check_counts(e);
  }
}

}  // namespace abacor::fuzz
