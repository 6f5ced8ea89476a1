/*
 * Works out which model call a log line reports and which line should stand for that call. A line
 * is first unwrapped if it carries a sub-agent's entry, then its token counts are read, and from
 * both a reference with a key and a rank is built. ClaudeCallIndex takes these references one by
 * one and is the only part that keeps state, so call numbers depend on the order of the offers.
 */
#include "abacor/ingest/claude_dedupe.h"

#include <cstdint>

namespace abacor::ingest {

namespace {

// A key part: "-" when absent (missing, null or empty), else "+" and its
// text (a value that is not text counts by its JSON text).
void append_part(std::string& key, std::optional<JsonElement> part) {
  std::string_view text;
  std::string other;
  if (part && part->is_string()) {
    // `text` only views its source, so `other` is declared beside it to keep the JSON text alive
    // until it is appended.
    text = std::string_view(*part);
  } else if (part && !part->is_null()) {
    other = json_text(*part);
    text = other;
  }
  if (text.empty()) {
    key += '-';
  } else {
    key += '+';
    key += text;
  }
  // Ending each part keeps neighbouring values apart, and the sign keeps an absent part ("-")
  // distinct from the text "-" ("+-").
  key += '\x1f';
}

// Agrees with append_part on what is absent; a value such as 0 or false counts as present.
bool present(std::optional<JsonElement> part) {
  if (!part || part->is_null()) return false;
  return !part->is_string() || !std::string_view(*part).empty();
}

// Sums of counts from a foreign file, saturating instead of overflowing.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Only operands of the same sign can overflow, so the sign of `b` picks the end: INT64_MAX + 1
  // stays INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

std::optional<ClaudeUsage> claude_usage(JsonObject entry) {
  ClaudeUsage out;
  auto message = object_field(entry, "message");
  out.transcript = message.has_value();
  if (out.transcript) {
    out.usage = object_field(*message, "usage");
    if (out.usage) {
      out.input_tokens = whole_number(field(*out.usage, "input_tokens"), "input_tokens");
      out.output_tokens = whole_number(field(*out.usage, "output_tokens"), "output_tokens");
    }
  } else {
    auto usage = field(entry, "usage");
    const bool has_usage = usage && truthy(*usage);
    auto display = field(entry, "display");
    if (display && truthy(*display) && !has_usage) return std::nullopt;
    out.usage = object_field(entry, "usage");
    if (out.usage) {
      out.input_tokens = whole_number(first_truthy(*out.usage, {"input_tokens", "input"}), "input_tokens");
      out.output_tokens =
          whole_number(first_truthy(*out.usage, {"output_tokens", "output"}), "output_tokens");
    }
  }
  // Tested before the cache counts are read, so an entry with cache tokens but no input or output
  // reports no call. An entry without usage also ends here.
  if (add(out.input_tokens, out.output_tokens) == 0) return std::nullopt;
  if (out.usage) {
    out.cache_read_tokens = lenient_whole_number(field(*out.usage, "cache_read_input_tokens"));
    out.cache_creation_tokens = lenient_whole_number(field(*out.usage, "cache_creation_input_tokens"));
    if (auto split = object_field(*out.usage, "cache_creation")) {
      const std::int64_t w5m = lenient_whole_number(field(*split, "ephemeral_5m_input_tokens"));
      const std::int64_t w1h = lenient_whole_number(field(*split, "ephemeral_1h_input_tokens"));
      // An empty or all-zero split says nothing about the writes.
      if (add(w5m, w1h) > 0) {
        // Both are set or neither is: a split of 0 and 300 stores the 0 as a known count.
        out.cache_write_5m_tokens = w5m;
        out.cache_write_1h_tokens = w1h;
      }
    }
  }
  return out;
}

ClaudeCallEntry claude_call_entry(JsonObject line) {
  auto type = field(line, "type");
  if (!type || !type->is_string() || std::string_view(*type) != "progress") return {line, std::nullopt};
  auto data = object_field(line, "data");
  if (!data) return {line, std::nullopt};
  auto kind = field(*data, "type");
  if (!kind || !kind->is_string() || std::string_view(*kind) != "agent_progress") return {line, std::nullopt};
  auto nested = object_field(*data, "message");
  // The nested entry needs its own `message` object, so claude_usage will read it as a transcript
  // entry.
  if (!nested || !object_field(*nested, "message")) return {line, std::nullopt};
  return {*nested, line};
}

ClaudeCallRef claude_call_ref(const ClaudeCallEntry& call, const ClaudeUsage& usage) {
  const JsonObject entry = call.entry;
  ClaudeCallRef ref;
  std::optional<JsonElement> first, second;
  if (usage.transcript) {
    // The unchecked dereference relies on `usage` having been read from this same entry, where
    // `transcript` means `message` is an object.
    first = field(*object_field(entry, "message"), "id");
    second = field(entry, "requestId");
    if (present(first)) ref.message_id = *text_of(first);
  } else {
    first = field(entry, "sessionId");
    second = field(entry, "id");
  }
  if (present(first) || present(second)) {
    ref.key.reserve(64);
    // The letter keeps transcript and legacy keys apart even when their two parts are equal.
    ref.key.push_back(usage.transcript ? 'A' : 'B');
    append_part(ref.key, first);
    append_part(ref.key, second);
  }
  auto sidechain = field(entry, "isSidechain");
  if (sidechain && sidechain->is_bool()) {
    ref.sidechain = bool(*sidechain);
  } else {
    ref.sidechain = call.outer.has_value();
  }
  ref.output_tokens = usage.output_tokens;
  ref.token_sum = add(add(usage.input_tokens, usage.output_tokens),
                      add(usage.cache_read_tokens, usage.cache_creation_tokens));
  return ref;
}

std::optional<ClaudeCallRef> claude_call_ref(JsonObject line) {
  const ClaudeCallEntry call = claude_call_entry(line);
  auto usage = claude_usage(call.entry);
  if (!usage) return std::nullopt;
  return claude_call_ref(call, *usage);
}

bool outranks(const ClaudeCallRef& challenger, const ClaudeCallRef& holder) {
  // The flags outweigh any count: a main-chain entry with 2 output tokens replaces a sidechain
  // entry with 900.
  if (challenger.sidechain != holder.sidechain) return holder.sidechain;
  if (challenger.output_tokens != holder.output_tokens) {
    return challenger.output_tokens > holder.output_tokens;
  }
  return challenger.token_sum > holder.token_sum;
}

ClaudeCallIndex::Verdict ClaudeCallIndex::offer(const ClaudeCallRef& ref) {
  const Rank rank{ref.sidechain, ref.output_tokens, ref.token_sum};
  const auto open_call = [&] {
    kept_.push_back(rank);
    return Verdict{kept_.size() - 1, true, true};
  };
  // A call without a key gets a number but enters neither map, so no later entry can join it.
  if (ref.key.empty()) return open_call();

  std::optional<std::uint32_t> call;
  if (auto it = by_key_.find(ref.key); it != by_key_.end()) {
    call = it->second;
  } else if (!ref.message_id.empty()) {
    if (auto m = by_message_.find(ref.message_id); m != by_message_.end()) {
      // Known under another request id: a replay when either side is a
      // sidechain entry (a call whose kept entry is a sidechain entry has
      // only sidechain entries, since a main-chain entry would have won).
      if (ref.sidechain || kept_[m->second].sidechain) {
        call = m->second;
        // Records the other request id as an alias, so later entries with this key find the call
        // directly.
        by_key_.emplace(ref.key, *call);
      }
    }
  }
  if (!call) {
    Verdict v = open_call();
    by_key_.emplace(ref.key, static_cast<std::uint32_t>(v.call));
    // emplace leaves a known message id with its first call. Main-chain entries m1/r1 and m1/r2
    // stay two calls, and a later sidechain m1/r3 joins the first.
    if (!ref.message_id.empty()) by_message_.emplace(ref.message_id, static_cast<std::uint32_t>(v.call));
    return v;
  }
  Rank& held = kept_[*call];
  // Key and message id stay empty because outranks compares only the rank. With equal flags,
  // output 1 followed by 250 is replaced, while a repeat with the same counts is not.
  const ClaudeCallRef holder{{}, {}, held.sidechain, held.output_tokens, held.token_sum};
  const bool keep = outranks(ref, holder);
  if (keep) held = rank;
  return Verdict{*call, false, keep};
}

}  // namespace abacor::ingest
