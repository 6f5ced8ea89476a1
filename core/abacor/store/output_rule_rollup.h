#pragma once
// The output rule rollup: `events` summed per (source, model, composer
// context or not, cache class, rule mask), where the mask says which of the
// output-compression rules' store conditions the event meets. The rules'
// estimate and the savings estimate read it instead of testing substrings of
// every event's raw_json on every agent cycle.
//
// The conditions themselves live here, once: each measurable rule matches an
// event whose raw_json contains one of its fragments (as the store's LIKE
// '%fragment%' does: ASCII letters without regard to case, the text read up
// to its first NUL byte), or, for the large-output rule, whose output_tokens
// exceed LARGE_OUTPUT_TOKENS. rule_condition_sql() gives the SQL form that a
// plain query uses; output_rule_mask() the same test in memory.
//
// How it stays exact, as the other rollups: insert_events adds each chunk's
// rows in the chunk's transaction (OutputRuleBatch); DELETE and UPDATE
// triggers subtract and move rows already summed; a write around the store's
// functions shows as a difference from MAX(id)/COUNT(*) of `events` and is
// caught up by id range, or the rollup is rebuilt whole.
//
// Keys: `model` '' for null with `model_null` 1; `composer` 1 when
// event_type is 'composer_context'; `cache_class` 1 for cache_hit > 0, 0 for
// 0 or null, -1 for a negative code; `mask` bit i for OUTPUT_RULE_CONDITIONS[i].

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

inline constexpr std::int64_t LARGE_OUTPUT_TOKENS = 3000;

struct OutputRuleCondition {
  std::string_view rule_id;
  std::span<const std::string_view> fragments;  // empty for the large-output rule
  bool large_output = false;                    // output_tokens > LARGE_OUTPUT_TOKENS
};

// The measurable rules' conditions, in catalogue order.
extern const std::array<OutputRuleCondition, 6> OUTPUT_RULE_CONDITIONS;

// The condition of `rule_id` as an SQL expression over a row of `events`
// (`row` prefixes the column names, e.g. "OLD."), or nullopt for a rule
// without a store condition.
std::optional<std::string> rule_condition_sql(std::string_view rule_id, std::string_view row = "");

// The key columns (source, model, model_null, composer, cache_class, mask)
// as SQL expressions over a row of `events` (`row` prefixes the column
// names), for the rollups that share this key.
std::string output_rule_key_sql(std::string_view row);

// The mask of an event: bit i set when it meets OUTPUT_RULE_CONDITIONS[i].
std::uint32_t output_rule_mask(const std::string* raw_json, std::int64_t output_tokens);
// The bits of that mask that depend on raw_json alone (the text conditions),
// so that a parser thread can find them before the writer needs them.
std::uint32_t output_rule_text_mask(std::string_view raw_json);
// output_rule_mask from a text mask found before.
std::uint32_t output_rule_mask_from(std::uint32_t text_mask, std::int64_t output_tokens);

// Creates the tables and triggers when missing (part of init_db).
void create_output_rule_rollup(Db& db);

// Shares of rows being inserted on one connection, summed in memory; add()
// each stored row, then commit_to() in the rows' transaction. Borrows `db`.
class OutputRuleBatch {
 public:
  explicit OutputRuleBatch(Db& db);
  void add(std::string_view source, const std::string* model, std::string_view event_type,
           std::int64_t cache_hit, std::int64_t input_tokens, std::int64_t output_tokens,
           const std::string* raw_json, std::optional<std::uint32_t> text_mask = std::nullopt);
  // Adds the sums, records `last_id` and `count` more events, empties the batch.
  void commit_to(std::int64_t last_id, std::int64_t count);

 private:
  struct Group {
    std::string source;
    std::string model;
    bool model_null = false;
    bool composer = false;
    int cache_class = 0;
    std::uint32_t mask = 0;
    std::int64_t events = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
  };
  SQLite::Statement upsert_;
  SQLite::Statement state_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> index_;  // group key -> position in groups_
  std::string key_;
};

// Makes the rollup current; creates it when missing. Runs its writes in an
// immediate transaction of its own when the caller holds none.
void ensure_output_rule_rollup(Db& db);

struct OutputRuleRow {
  std::string source;
  std::optional<std::string> model;  // nullopt for a null model
  bool composer = false;
  int cache_class = 0;
  std::uint32_t mask = 0;
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// Every row of the rollup after ensure_output_rule_rollup.
std::vector<OutputRuleRow> read_output_rule_rollup(Db& db);

}  // namespace abacor
