/*
 * Groups `events` by source, model, composer flag, cache class and a bit mask of output
 * conditions, with a count and token sums per group. The mask is worked out in two ways, as SQL
 * for the triggers and the catch-up and in C++ for OutputRuleBatch; both must give the same bits,
 * or a trigger would miss the group that a batch filled. A batch collects groups in memory, and
 * commit_to adds them to the table and advances the state row. ensure_output_rule_rollup compares
 * that row with `events` and catches up when they differ.
 */
#include "abacor/store/output_rule_rollup.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ABACOR_HAVE_SSE2 1
#endif

#include "abacor/store/rollup_state.h"

#include <sqlite3.h>

namespace abacor {

namespace {

// Blanks are significant: "FAILED " needs its trailing blank, " ls -" its
// leading one.
constexpr std::string_view GIT[] = {"git status", "git diff", "git log", "git commit",
                                    "git show"};
constexpr std::string_view TESTS[] = {"pytest", "AssertionError", "FAILED ", "jest"};
constexpr std::string_view BUILD[] = {"compiling", "build succeeded", "build failed",
                                      "npm run build", "tsc "};
constexpr std::string_view FILE_LISTING[] = {" ls -", "find . ", "tree -"};
constexpr std::string_view ERRORS[] = {"Traceback ", "Error:", "Exception:"};

constexpr bool plain_fragment(std::string_view f) {
  // Written into LIKE patterns and SQL literals as they are.
  for (const char c : f) {
    // A quote would end the SQL literal, and % and _ are wildcards in LIKE.
    if (c == '\'' || c == '%' || c == '_' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  // An empty fragment would become the pattern '%%', which matches every text, and FragmentIndex
  // reads its first byte.
  return !f.empty();
}

constexpr bool all_plain(std::span<const std::string_view> fragments) {
  for (const auto f : fragments) {
    if (!plain_fragment(f)) return false;
  }
  return true;
}
// Checked at compile time, so a fragment that would need escaping stops the build.
static_assert(all_plain(GIT) && all_plain(TESTS) && all_plain(BUILD) && all_plain(FILE_LISTING) &&
              all_plain(ERRORS));

}  // namespace

// The position in this array is the bit in the stored mask, so reordering it would change the
// meaning of masks already in the table. A text 'pytest: ValueError: x' meets the conditions at 1
// and 5, which gives 2 + 32 = 34.
const std::array<OutputRuleCondition, 6> OUTPUT_RULE_CONDITIONS = {{
    {"git_output_compress", GIT, false},
    {"test_output_filter", TESTS, false},
    {"build_log_compress", BUILD, false},
    {"large_output_truncate", {}, true},
    {"file_listing_compact", FILE_LISTING, false},
    {"error_only", ERRORS, false},
}};

namespace {

// Gives one condition as SQL, with `row` as the column prefix, such as 'OLD.' in a trigger or an
// empty text in a plain query. The result is null when the column it tests is null.
std::string condition_sql(const OutputRuleCondition& c, std::string_view row) {
  const std::string prefix(row);
  if (c.large_output) {
    return prefix + "output_tokens > " + std::to_string(LARGE_OUTPUT_TOKENS);
  }
  std::string sql;
  for (const auto f : c.fragments) {
    if (!sql.empty()) sql += " OR ";
    sql += prefix + "raw_json LIKE '%" + std::string(f) + "%'";
  }
  return "(" + sql + ")";
}

// The mask as SQL over a row; every condition is 0 or 1, never null.
std::string mask_sql(std::string_view row) {
  std::string sql;
  for (std::size_t i = 0; i < OUTPUT_RULE_CONDITIONS.size(); ++i) {
    if (!sql.empty()) sql += " | ";
    // SQLite gives << and | the same precedence, so each term needs its parentheses; without them
    // a later shift would also move the bits gathered before it.
    sql += "(IFNULL(" + condition_sql(OUTPUT_RULE_CONDITIONS[i], row) + ", 0) << " +
           std::to_string(i) + ")";
  }
  return sql;
}

}  // namespace

// A null model is stored as '' with a flag beside it, which keeps it apart from a model that
// really is empty. IS yields 0 for a null event_type where = would yield null. The cache class is
// 1 for a positive cache_hit, 0 for zero or null and -1 for a negative one.
std::string output_rule_key_sql(std::string_view row) {
  const std::string p(row);
  return p + "source, IFNULL(" + p + "model, ''), " + p + "model IS NULL, " + p +
         "event_type IS 'composer_context', CASE WHEN " + p + "cache_hit > 0 THEN 1 WHEN " + p +
         "cache_hit = 0 OR " + p + "cache_hit IS NULL THEN 0 ELSE -1 END, " + mask_sql(row);
}

namespace {

std::string key_sql(std::string_view row) { return output_rule_key_sql(row); }

// Compares all six key columns at once, so their order on the left must be the order in which
// output_rule_key_sql writes its expressions.
std::string key_match(std::string_view row) {
  return "(source, model, model_null, composer, cache_class, mask) = (" + key_sql(row) + ")";
}

// The nine placeholders of OutputRuleBatch and the SELECT in add_events_after follow this order.
constexpr const char* COLUMNS =
    "source, model, model_null, composer, cache_class, mask, events, input_tokens, "
    "output_tokens";
constexpr const char* KEY = "source, model, model_null, composer, cache_class, mask";
// `excluded` is the row that met an existing key; the bare names are the values already stored.
constexpr const char* ADD_SUMS =
    "events = events + excluded.events, input_tokens = input_tokens + excluded.input_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens";

constexpr const char* STATE_TABLE = "output_rule_rollup_state";

std::string schema_sql() {
  // Events above max_id are not in a group yet, so deleting or changing them needs no correction.
  const std::string held = "OLD.id <= (SELECT max_id FROM output_rule_rollup_state WHERE id = 1)";
  // A group that falls to zero events is removed, so readers meet no empty groups.
  const std::string subtract_old =
      "UPDATE output_rule_rollup SET events = events - 1, "
      "input_tokens = input_tokens - IFNULL(OLD.input_tokens, 0), "
      "output_tokens = output_tokens - IFNULL(OLD.output_tokens, 0) WHERE " +
      key_match("OLD.") + "; DELETE FROM output_rule_rollup WHERE " + key_match("OLD.") +
      " AND events <= 0;";
  // The update trigger names the columns that feed the key or the sums. A column newly used by
  // either has to be added to that list, or changes to it would leave the event in its old group.
  return std::string(R"sql(
CREATE TABLE IF NOT EXISTS output_rule_rollup (
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    composer INTEGER NOT NULL,
    cache_class INTEGER NOT NULL,
    mask INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    PRIMARY KEY (source, model, model_null, composer, cache_class, mask)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS output_rule_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS events_output_rule_rollup_delete AFTER DELETE ON events
WHEN )sql") + held + R"sql(
BEGIN
    )sql" + subtract_old + R"sql(
    UPDATE output_rule_rollup_state SET total = total - 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS events_output_rule_rollup_update
AFTER UPDATE OF source, model, event_type, cache_hit, input_tokens, output_tokens, raw_json
ON events
WHEN )sql" + held + R"sql(
BEGIN
    )sql" + subtract_old + R"sql(
    INSERT INTO output_rule_rollup ()sql" + COLUMNS + R"sql()
    VALUES ()sql" + key_sql("NEW.") + R"sql(, 1, IFNULL(NEW.input_tokens, 0),
            IFNULL(NEW.output_tokens, 0))
    ON CONFLICT ()sql" + KEY + ") DO UPDATE SET " + ADD_SUMS + R"sql(;
END;
-- A new store starts with an empty, current rollup; an older store gets it
-- built on first use.
INSERT OR IGNORE INTO output_rule_rollup_state (id, max_id, total)
SELECT 1, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM events);
)sql";
}

bool has_schema(Db& db) {
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('output_rule_rollup', "
                       "'output_rule_rollup_state', 'events_output_rule_rollup_delete', "
                       "'events_output_rule_rollup_update')")
             .getInt() == 4;
}

// Adds the events with an id above `after` (all events for -1).
void add_events_after(Db& db, std::int64_t after) {
  // GROUP BY 1 to 6 refers to the six key expressions. The results are added to what is stored, so
  // ids that were counted before must not be passed over again.
  SQLite::Statement q(db, std::string("INSERT INTO output_rule_rollup (") + COLUMNS + ") SELECT " +
                              key_sql("") +
                              ", COUNT(*), SUM(IFNULL(input_tokens, 0)), "
                              "SUM(IFNULL(output_tokens, 0)) FROM events WHERE id > ?1 "
                              "GROUP BY 1, 2, 3, 4, 5, 6 ON CONFLICT (" +
                              KEY + ") DO UPDATE SET " + ADD_SUMS);
  q.bind(1, after);
  q.exec();
}

// Folds ASCII letters only, whatever the locale, as LIKE does in SQLite by default.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `fragment` occurs at the start of `text`, ASCII letters folded.
bool starts_with_folded(std::string_view text, std::string_view fragment) {
  // Also keeps the loop below from reading past the end of the text.
  if (text.size() < fragment.size()) return false;
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(fragment[i])) return false;
  }
  return true;
}

constexpr std::array<unsigned char, 256> LOWER = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(ascii_lower(static_cast<char>(c)));
  return t;
}();

// The fragments by their first two lower-cased bytes: one lookup per byte of
// the text rules out nearly every position, and only the fragments starting
// with the pair found are compared there.
struct FragmentIndex {
  struct Entry {
    std::uint8_t condition;
    // Points into the constant fragment arrays above, which live as long as the program.
    std::string_view fragment;
  };
  // For each pair: 0 when no fragment starts with it, else 1 + its place in
  // `lists`.
  std::vector<std::uint16_t> slot = std::vector<std::uint16_t>(1 << 16);
  std::vector<std::vector<Entry>> lists;
  // The bits of all conditions that depend on the text: 1 + 2 + 4 + 16 + 32 = 55, without bit 3
  // for large output. Once a mask equals it, the rest of the text cannot add anything.
  std::uint32_t text_bits = 0;
  bool one_byte = false;

  // Appends to the list of pair `p`, creating it on first use. The slot is set after the list is
  // added, so it holds the size, one more than the index, and 0 stays free for 'no list'.
  void add(std::uint16_t p, Entry e) {
    if (slot[p] == 0) {
      lists.emplace_back();
      slot[p] = static_cast<std::uint16_t>(lists.size());
    }
    lists[slot[p] - 1].push_back(e);
  }

  static std::uint16_t pair(unsigned char a, unsigned char b) {
    // The first byte goes into the high half: 'G' and 'i' fold to 0x67 and 0x69 and give 0x6769.
    return static_cast<std::uint16_t>(LOWER[a] << 8 | LOWER[b]);
  }

  // The distinct first pairs with bit 0x20 set in both bytes, for the SIMD
  // search: a byte with that bit set equals one of them exactly when the
  // byte or its lower-case letter does, and a few others besides, which the
  // lookup in `slot` then rules out. Empty when a one-byte fragment needs
  // every position looked up.
  std::vector<std::pair<unsigned char, unsigned char>> first_pairs;

  FragmentIndex() {
    for (std::size_t i = 0; i < OUTPUT_RULE_CONDITIONS.size(); ++i) {
      if (OUTPUT_RULE_CONDITIONS[i].large_output) continue;
      text_bits |= 1u << i;
      for (const auto f : OUTPUT_RULE_CONDITIONS[i].fragments) {
        const auto c = static_cast<std::uint8_t>(i);
        if (f.size() >= 2) {
          add(pair(static_cast<unsigned char>(f[0]), static_cast<unsigned char>(f[1])), {c, f});
          const std::pair<unsigned char, unsigned char> folded(static_cast<unsigned char>(f[0] | 0x20),
                                                               static_cast<unsigned char>(f[1] | 0x20));
          // Fragments that start alike share one comparison in the SIMD loop: the five git
          // fragments need a single pair, and 'tree -' and 'Traceback ' both fold to 'tr'.
          if (std::find(first_pairs.begin(), first_pairs.end(), folded) == first_pairs.end()) {
            first_pairs.push_back(folded);
          }
        } else {  // one byte: every pair it starts
          one_byte = true;
          for (int second = 0; second < 256; ++second) {
            // Second bytes that differ only in case fold to the same pair, so an entry can be
            // listed twice there; the second one is skipped because its bit is set by then.
            add(pair(static_cast<unsigned char>(f[0]), static_cast<unsigned char>(second)), {c, f});
          }
        }
      }
    }
    if (one_byte) first_pairs.clear();
  }
};

}  // namespace

// Gives the bare condition of one rule, or nullopt for an unknown id. It lacks the IFNULL that
// mask_sql adds, so the SQL can yield null and not just 0 or 1.
std::optional<std::string> rule_condition_sql(std::string_view rule_id, std::string_view row) {
  for (const auto& c : OUTPUT_RULE_CONDITIONS) {
    if (c.rule_id == rule_id) return condition_sql(c, row);
  }
  return std::nullopt;
}

// Finds the text conditions in one pass over the text and gives the bits that the LIKE terms of
// mask_sql would give. The SIMD loop only picks candidate positions; look_at decides each of them,
// so both loops reach the same result.
std::uint32_t output_rule_text_mask(std::string_view raw_json) {
  // Built on the first call and shared by later ones; it is not changed after that.
  static const FragmentIndex index;
  // LIKE reads the stored text up to its first NUL byte.
  const std::string_view text = raw_json.substr(0, raw_json.find('\0'));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint32_t mask = 0;
  const auto look_at = [&](std::size_t pos) {
    // The last byte has no successor and is paired with 0. A longer fragment cannot match there,
    // since starts_with_folded checks the length.
    const std::uint16_t key = FragmentIndex::pair(p[pos], pos + 1 < n ? p[pos + 1] : 0);
    const std::uint16_t slot = index.slot[key];
    if (slot == 0) return;
    for (const auto& e : index.lists[slot - 1]) {
      // A condition whose bit is set is not compared again, because one of its fragments is
      // enough.
      if ((mask & (1u << e.condition)) == 0 && starts_with_folded(text.substr(pos), e.fragment)) {
        mask |= 1u << e.condition;
      }
    }
  };
  std::size_t pos = 0;
#ifdef ABACOR_HAVE_SSE2
  // Sixteen positions at a time: only those where a fragment's first pair
  // may start are looked up.
  constexpr std::size_t MAX_PAIRS = 32;
  // With no pairs, or more than the arrays hold, the plain loop at the end searches the whole
  // text.
  if (!index.first_pairs.empty() && index.first_pairs.size() <= MAX_PAIRS) {
    const std::size_t pairs = index.first_pairs.size();
    __m128i firsts[MAX_PAIRS], seconds[MAX_PAIRS];
    for (std::size_t i = 0; i < pairs; ++i) {
      firsts[i] = _mm_set1_epi8(static_cast<char>(index.first_pairs[i].first));
      seconds[i] = _mm_set1_epi8(static_cast<char>(index.first_pairs[i].second));
    }
    const __m128i bit = _mm_set1_epi8(0x20);
    // The second load starts one byte later, so a round reads 17 bytes. For n = 40 the rounds
    // start at 0 and 16; a round at 32 would need 49 bytes, so positions 32 to 39 are left to the
    // plain loop.
    for (; pos + 17 <= n && mask != index.text_bits; pos += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos)), bit);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos + 1)), bit);
      __m128i hit = _mm_setzero_si128();
      for (std::size_t i = 0; i < pairs; ++i) {
        // Lane k of `a` holds the byte at pos + k and lane k of `b` the one after it, so a lane is
        // a hit only when both bytes of the same pair match.
        hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(a, firsts[i]), _mm_cmpeq_epi8(b, seconds[i])));
      }
      // Takes the set bits from the lowest up, and bits & (bits - 1) clears the one just used: 18
      // gives positions 1 and 4, going 18, 16, 0.
      for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
        look_at(pos + static_cast<std::size_t>(__builtin_ctz(bits)));
      }
    }
  }
#endif
  // Continues where the SIMD loop stopped, or starts at 0 when that loop did not run.
  for (; pos < n && mask != index.text_bits; ++pos) look_at(pos);
  return mask;
}

// Adds the size condition to a text mask: 34 with more than LARGE_OUTPUT_TOKENS becomes 34 + 8 =
// 42. The comparison is strict, as in condition_sql.
std::uint32_t output_rule_mask_from(std::uint32_t text_mask, std::int64_t output_tokens) {
  std::uint32_t mask = text_mask;
  for (std::size_t i = 0; i < OUTPUT_RULE_CONDITIONS.size(); ++i) {
    if (OUTPUT_RULE_CONDITIONS[i].large_output && output_tokens > LARGE_OUTPUT_TOKENS) mask |= 1u << i;
  }
  return mask;
}

// A missing raw_json meets no text condition, just as the SQL mask turns the null result of LIKE
// into 0.
std::uint32_t output_rule_mask(const std::string* raw_json, std::int64_t output_tokens) {
  return output_rule_mask_from(raw_json ? output_rule_text_mask(*raw_json) : 0, output_tokens);
}

void create_output_rule_rollup(Db& db) {
  if (!has_schema(db)) db.exec(schema_sql());
}

// Both statements are prepared here, so the rollup tables must exist before a batch is
// constructed. MAX keeps the recorded id from going back when a batch ends below it.
OutputRuleBatch::OutputRuleBatch(Db& db)
    : upsert_(db, std::string("INSERT INTO output_rule_rollup (") + COLUMNS +
                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (" + KEY +
                      ") DO UPDATE SET " + ADD_SUMS),
      state_(db,
             "UPDATE output_rule_rollup_state SET max_id = MAX(max_id, ?), total = total + ? "
             "WHERE id = 1") {}

void OutputRuleBatch::add(std::string_view source, const std::string* model,
                          std::string_view event_type, std::int64_t cache_hit,
                          std::int64_t input_tokens, std::int64_t output_tokens,
                          const std::string* raw_json, std::optional<std::uint32_t> text_mask) {
  // A text mask worked out beforehand saves searching raw_json again; the token condition is added
  // in either case.
  const std::uint32_t mask = text_mask ? output_rule_mask_from(*text_mask, output_tokens)
                                       : output_rule_mask(raw_json, output_tokens);
  const std::string_view model_text = model ? std::string_view(*model) : std::string_view();
  const bool model_null = model == nullptr;
  const bool composer = event_type == "composer_context";
  const int cache_class = cache_hit > 0 ? 1 : cache_hit == 0 ? 0 : -1;
  // A chunk can hold hundreds of groups (sources × models × masks): found by key.
  key_.assign(source);
  // The NUL between the parts keeps source 'ab' with model 'c' apart from source 'a' with model
  // 'bc'.
  key_ += '\0';
  key_ += model_text;
  key_ += '\0';
  // Packs the rest of the key into one number: cache class plus 1 in the low two bits, then the
  // composer bit, the null-model bit and the mask. Mask 34 with a model, composer set and class 1
  // gives ((34 * 2 + 0) * 2 + 1) * 4 + 2 = 550.
  key_ += std::to_string(((mask * 2 + (model_null ? 1 : 0)) * 2 + (composer ? 1 : 0)) * 4 +
                         static_cast<std::uint32_t>(cache_class + 1));
  // The size before the push is the index the new group will get. The map stores indexes because
  // the vector may move its elements as it grows.
  auto [it, inserted] = index_.try_emplace(key_, groups_.size());
  if (inserted) {
    groups_.push_back(Group{std::string(source), std::string(model_text), model_null, composer,
                            cache_class, mask, 0, 0, 0});
  }
  Group* group = &groups_[it->second];
  // The builtin stores the wrapped sum even when it reports overflow, so a batch that threw here
  // must not be committed.
  if (__builtin_add_overflow(group->input_tokens, input_tokens, &group->input_tokens) ||
      __builtin_add_overflow(group->output_tokens, output_tokens, &group->output_tokens)) {
    throw std::overflow_error("integer overflow");
  }
  ++group->events;
}

// Writes the groups and then the state row as separate statements without a transaction of its
// own; the caller's transaction has to hold them together. `last_id` and `count` must describe the
// events added, or the next ensure_output_rule_rollup finds a difference and has to catch up.
void OutputRuleBatch::commit_to(std::int64_t last_id, std::int64_t count) {
  for (const Group& g : groups_) {
    upsert_.reset();
    // Bound without a copy, which works because groups_ stays unchanged until all rows are
    // written.
    upsert_.bindNoCopy(1, g.source);
    upsert_.bindNoCopy(2, g.model);
    upsert_.bind(3, g.model_null ? 1 : 0);
    upsert_.bind(4, g.composer ? 1 : 0);
    upsert_.bind(5, g.cache_class);
    upsert_.bind(6, static_cast<std::int64_t>(g.mask));
    upsert_.bind(7, g.events);
    upsert_.bind(8, g.input_tokens);
    upsert_.bind(9, g.output_tokens);
    upsert_.exec();
  }
  state_.reset();
  state_.bind(1, last_id);
  state_.bind(2, count);
  state_.exec();
  // Cleared together, since index_ holds positions in groups_; the batch can then take the next
  // chunk.
  groups_.clear();
  index_.clear();
}

void ensure_output_rule_rollup(Db& db) {
  // This first comparison takes no write lock, so a rollup that is up to date costs only a few
  // reads.
  if (has_schema(db)) {
    const auto recorded = recorded_state(db, STATE_TABLE);
    if (recorded && *recorded == events_state(db)) return;
  }
  // Autocommit is off inside a transaction, and SQLite does not nest BEGIN. In that case the work
  // joins the caller's transaction and is committed with it.
  const bool own = sqlite3_get_autocommit(db.getHandle()) != 0;
  std::optional<SQLite::Transaction> tx;
  // IMMEDIATE takes the write lock at once, so no other connection can change `events` between the
  // comparison below and the catch-up.
  if (own) tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
  create_output_rule_rollup(db);
  // Another connection may have caught up while this one waited for the lock.
  const auto recorded = recorded_state(db, STATE_TABLE);
  const RollupState actual = events_state(db);
  if (!recorded || !(*recorded == actual)) {
    catch_up_rollup(db, "output_rule_rollup", STATE_TABLE, recorded, actual, &add_events_after);
  }
  // If something throws before this line, the destructor of the transaction rolls back the tables
  // and the partial sums together.
  if (tx) tx->commit();
}

std::vector<OutputRuleRow> read_output_rule_rollup(Db& db) {
  SQLite::Statement q(db,
                      "SELECT source, model, model_null, composer, cache_class, mask, events, "
                      "input_tokens, output_tokens FROM output_rule_rollup");
  std::vector<OutputRuleRow> rows;
  while (q.executeStep()) {
    OutputRuleRow r;
    r.source = q.getColumn(0).getString();
    // The model is filled in only when the flag says it was not null, which undoes the '' stored
    // in its place.
    if (q.getColumn(2).getInt() == 0) r.model = q.getColumn(1).getString();
    r.composer = q.getColumn(3).getInt() != 0;
    r.cache_class = q.getColumn(4).getInt();
    r.mask = static_cast<std::uint32_t>(q.getColumn(5).getInt64());
    r.events = q.getColumn(6).getInt64();
    r.input_tokens = q.getColumn(7).getInt64();
    r.output_tokens = q.getColumn(8).getInt64();
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace abacor
