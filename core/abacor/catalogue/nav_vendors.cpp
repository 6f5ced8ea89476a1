/*
 * Sorts models and API connections into the vendor groups of the sidebar, using three constant
 * tables searched from the top. The resolution goes from explicit evidence to weak evidence: the
 * given values and the preset, the registry record, a fragment of the model name, and at last a
 * catch-all group. The label and icon functions look up the resulting key and build a text from
 * the key itself when it has no entry. The back-fill sends incomplete stored connections through
 * the same resolution, so they land in the group that their model id alone would give.
 */
#include "abacor/catalogue/nav_vendors.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "abacor/pricing/price_registry.h"
#include "abacor/store/rows.h"
#include "abacor/util/text.h"

namespace abacor {

namespace {

// Compared as text with the registry's region below, so the spelling has to match the registry's.
constexpr std::string_view DOMESTIC = "domestic";
constexpr std::string_view INTL = "international";

}  // namespace

// In sidebar order. The registry vendor is the maker whose models the group
// gathers; the two "others" groups have none.
constexpr std::array<NavVendorInfo, 26> NAV_VENDORS = {{
    {"deepseek", "DeepSeek", "DS", "DeepSeek"},
    {"alibaba", "阿里云", "AL", "Alibaba"},
    {"zhipu", "智谱 AI", "GL", "Zhipu"},
    {"baidu", "百度", "BD", "Baidu"},
    {"volcengine", "火山引擎", "VB", "ByteDance"},
    {"moonshot", "Moonshot", "MS", "Moonshot"},
    {"tencent", "腾讯混元", "TX", "Tencent"},
    {"minimax", "MiniMax", "MM", "MiniMax"},
    {"iflytek", "讯飞星火", "XF", "iFlytek"},
    {"kunlun", "昆仑万维", "KL", "Kunlun"},
    {"stepfun", "阶跃星辰", "SF", "StepFun"},
    {"anthropic", "Anthropic", "AN", "Anthropic"},
    {"openai", "OpenAI", "OA", "OpenAI"},
    {"google", "Google", "GG", "Google"},
    {"xai", "xAI", "XA", "xAI"},
    {"meta", "Meta", "ME", "Meta"},
    {"cohere", "Cohere", "CO", "Cohere"},
    {"microsoft", "Microsoft", "MS", "Microsoft"},
    {"nvidia", "NVIDIA", "NV", "NVIDIA"},
    {"mistral", "Mistral", "MI", "Mistral"},
    {"bfl", "Black Forest", "BF", "Black Forest Labs"},
    {"g42", "G42", "G4", "G42"},
    {"naver", "Naver", "NA", "Naver"},
    {"cursor", "Cursor", "CU", "Anysphere"},
    {"others-domestic", "其他国内", "CN", ""},
    {"others-intl", "其他国际", "IN", ""},
}};

// Several presets may lead to one group, as the three volcengine ones do. Each nav_key must be
// spelled like a key of NAV_VENDORS, or the label and icon fall back to text made from the key.
constexpr std::array<NavTarget, 13> PRESET_TO_NAV = {{
    {"volcengine", "volcengine", DOMESTIC},
    {"volcengine_online", "volcengine", DOMESTIC},
    {"volcengine_anthropic", "volcengine", DOMESTIC},
    {"deepseek", "deepseek", DOMESTIC},
    {"zhipu", "zhipu", DOMESTIC},
    {"alibaba", "alibaba", DOMESTIC},
    {"moonshot", "moonshot", DOMESTIC},
    {"baidu", "baidu", DOMESTIC},
    {"tencent", "tencent", DOMESTIC},
    {"openai", "openai", INTL},
    {"anthropic", "anthropic", INTL},
    {"google", "google", INTL},
    {"mistral", "mistral", INTL},
}};

// The first needle found wins: "deepseek-r1-distill-llama" goes to deepseek because that needle
// stands before "llama". Needles must be lower case, like the id they are sought in. The array
// size must match the entries, since a leftover slot would hold an empty needle, which is found in
// every name.
constexpr std::array<NavTarget, 25> NAV_MODEL_NEEDLES = {{
    {"deepseek", "deepseek", DOMESTIC},   {"qwen", "alibaba", DOMESTIC},
    {"glm", "zhipu", DOMESTIC},           {"doubao", "volcengine", DOMESTIC},
    {"ernie", "baidu", DOMESTIC},         {"moonshot", "moonshot", DOMESTIC},
    {"kimi", "moonshot", DOMESTIC},       {"hunyuan", "tencent", DOMESTIC},
    {"spark", "iflytek", DOMESTIC},       {"skywork", "kunlun", DOMESTIC},
    {"step-", "stepfun", DOMESTIC},       {"claude", "anthropic", INTL},
    {"gpt", "openai", INTL},              {"gemini", "google", INTL},
    {"grok", "xai", INTL},                {"llama", "meta", INTL},
    {"codellama", "meta", INTL},          {"command", "cohere", INTL},
    {"mai-", "microsoft", INTL},          {"nemotron", "nvidia", INTL},
    {"mistral", "mistral", INTL},         {"flux", "bfl", INTL},
    {"jais", "g42", INTL},                {"hyperclova", "naver", INTL},
    {"cursor", "cursor", INTL},
}};

namespace {

// Exact, case-sensitive search. The pointer refers to the constant table, so it stays valid and is
// not the caller's to free; an unknown or empty key gives nullptr.
const NavVendorInfo* find_nav(std::string_view key) {
  for (const auto& entry : NAV_VENDORS) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Plain ASCII ranges, so the bytes of multi-byte UTF-8 characters do not count as letters in any
// locale.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

NavVendor resolve_nav_vendor(std::string_view model_id, std::string_view vendor_key,
                             std::string_view region, std::string_view preset) {
  // A preset fills only what the caller left empty: key "acme" with preset "openai" and no region
  // gives (acme, international). An unknown preset changes nothing.
  if (!preset.empty()) {
    for (const auto& entry : PRESET_TO_NAV) {
      if (entry.match != preset) continue;
      if (vendor_key.empty()) vendor_key = entry.nav_key;
      if (region.empty()) region = entry.region;
      break;
    }
  }
  if (!vendor_key.empty() && !region.empty()) {
    return {std::string(vendor_key), std::string(region)};
  }
  // Vendor and region of a catalogue record are the registry's (overrides
  // never change them), so the registry answers without reading the store;
  // this also keeps the start-up back-fill free of store reads.
  if (const PriceSpec* spec = get_price_spec(model_id)) {
    // Translates the maker into the nav key, for example ByteDance into volcengine. The test for
    // an empty registry_vendor keeps a record without a vendor from matching the "others" entries.
    for (const auto& entry : NAV_VENDORS) {
      if (!entry.registry_vendor.empty() && entry.registry_vendor == spec->vendor) {
        return {std::string(entry.key), std::string(spec->region)};
      }
    }
    // The maker has no group of its own. Any region other than "domestic" counts as international
    // here, while the region returned is still the record's.
    const std::string_view others =
        spec->region == DOMESTIC ? NAV_OTHERS_DOMESTIC : NAV_OTHERS_INTL;
    return {std::string(others), std::string(spec->region)};
  }
  // The needle may stand anywhere in the id: "My-Qwen-7B" becomes "my-qwen-7b", contains "qwen"
  // and goes to (alibaba, domestic).
  const std::string lower = to_lower(model_id);
  for (const auto& needle : NAV_MODEL_NEEDLES) {
    if (lower.find(needle.match) != std::string::npos) {
      return {std::string(needle.nav_key), std::string(needle.region)};
    }
  }
  return {std::string(NAV_OTHERS_INTL), std::string(INTL)};
}

std::string nav_vendor_label(std::string_view vendor_key) {
  if (const auto* nav = find_nav(vendor_key)) return std::string(nav->label);
  std::string out;
  out.reserve(vendor_key.size());
  bool after_letter = false;
  for (char c : vendor_key) {
    // Replaced before the letter test, so the blank ends the word and the next letter is a
    // capital.
    if (c == '-') c = ' ';
    // Any non-letter starts a new word, digits included: "g42ab" becomes "G42Ab".
    if (is_ascii_letter(c)) {
      const auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(after_letter ? std::tolower(u) : std::toupper(u));
      after_letter = true;
    } else {
      after_letter = false;
    }
    out += c;
  }
  return out;
}

std::string nav_vendor_icon(std::string_view vendor_key) {
  if (const auto* nav = find_nav(vendor_key)) return std::string(nav->icon);
  // Two characters, not two bytes: a key may hold multi-byte UTF-8 text.
  std::string out;
  int characters = 0;
  for (char c : vendor_key) {
    // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character. The loop stops
    // at the first byte of the third character, so the second one is copied with all its bytes.
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (!continuation && ++characters > 2) break;
    // The cast is needed because std::toupper is undefined for negative values, which bytes of
    // multi-byte text have where char is signed.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

void backfill_connection_nav_vendors(Db& db) {
  struct Fill {
    std::int64_t id;
    NavVendor nav;
  };
  // The rows are gathered first, and the SELECT is finalised at the end of the inner block, so the
  // updates do not change a table that is still being read.
  std::vector<Fill> fills;
  {
    SQLite::Statement q(db, "SELECT id, model_id, vendor_key, region FROM model_connections");
    while (q.executeStep()) {
      // NULL and empty text both count as missing; a row is skipped only when it has both values.
      if (!column_text(q, 2).value_or("").empty() && !column_text(q, 3).value_or("").empty()) {
        continue;
      }
      fills.push_back({q.getColumn(0).getInt64(), resolve_nav_vendor(column_text(q, 1).value_or(""))});
    }
  }
  if (fills.empty()) return;
  SQLite::Statement update(db, "UPDATE model_connections SET vendor_key = ?, region = ? WHERE id = ?");
  for (const auto& fill : fills) {
    update.bind(1, fill.nav.vendor_key);
    update.bind(2, fill.nav.region);
    update.bind(3, fill.id);
    update.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // row needs this.
    update.reset();
  }
}


}  // namespace abacor
