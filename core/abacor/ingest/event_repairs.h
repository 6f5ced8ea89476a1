#pragma once
// Changes to stored events that a reader asks for. Readers return them as
// data; the caller applies them in the write transaction that stores the
// file's events.

#include <cstdint>
#include <string>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor::ingest {

struct RawJsonRepair {
  std::int64_t event_id = 0;
  std::string raw_json;

  bool operator==(const RawJsonRepair&) const = default;
};

struct EventRepairs {
  // Stored Cursor events with model "default" become "cursor-auto".
  bool cursor_default_models = false;
  // Stored events whose raw_json is replaced (nothing else changes).
  std::vector<RawJsonRepair> raw_json;

  bool empty() const { return !cursor_default_models && raw_json.empty(); }
  bool operator==(const EventRepairs&) const = default;
};

// Applies `repairs` on the caller's connection and transaction; returns the
// number of events changed. The rollups follow through their triggers.
std::int64_t apply_repairs(Db& db, const EventRepairs& repairs);

}  // namespace abacor::ingest
