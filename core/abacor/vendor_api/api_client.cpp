/*
 * Carries the HTTP traffic of the vendor clients and interprets what comes back. GET and POST both
 * end in call(), which answers with a JSON object: the vendor's body, or a mapping whose `error`
 * member marks a failure, and the functions above it branch on that member. The key is masked
 * inside call(), in the raw text before it is cut or parsed and again in the parsed strings. The
 * model list functions then try the paths supplied by the derived class in order, while
 * probe_outcome sorts the answer of a probe into success, refused key, refused model or other
 * failure.
 */
#include "abacor/vendor_api/clients.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>

#include "abacor/paths.h"
#include "abacor/util/http_client.h"
#include "abacor/util/text.h"

namespace abacor::vendor_api {

namespace {

// The two text limits count code points, not bytes, because they are applied through utf8_prefix.
constexpr std::size_t DETAIL_CHARS = 500;
constexpr std::size_t RAW_CHARS = 2000;
constexpr std::size_t LISTED_MODELS = 50;

// Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. A lone surrogate takes the
// three-byte branch; mask_secret only searches the result and does not return it.
std::string utf8_encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// True for the two schemes the clients speak, in any letter case.
bool speaks_http(std::string_view url) {
  const std::string lower = to_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  // The text read as JSON string escapes decode it: every decoded byte
  // remembers the raw bytes it came from, so the secret is found in the
  // decoded bytes however the vendor escaped it (\u0073, \/, \") and its
  // raw spelling is replaced.
  struct Piece {
    std::size_t from, to;  // raw range [from, to)
  };
  std::string decoded;
  std::vector<Piece> pieces;
  decoded.reserve(text.size());
  pieces.reserve(text.size());
  const auto hex4 = [&text](std::size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  const auto emit = [&](const std::string& bytes, std::size_t from, std::size_t to) {
    for (char b : bytes) {
      decoded += b;
      pieces.push_back({from, to});
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    // A backslash that ends the text has nothing to escape and is kept as a plain byte.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      emit(std::string(1, text[i]), i, i + 1);
      ++i;
      continue;
    }
    const char e = text[i + 1];
    static constexpr std::string_view SIMPLE = "\"\\/bfnrt";
    static constexpr std::string_view MEANS = "\"\\/\b\f\n\r\t";
    // SIMPLE and MEANS are matched by position, so their order must stay in step. An escaped
    // backslash consumes both characters here, so a "u0073" after it is read as plain text and not
    // as an escape.
    if (const auto at = SIMPLE.find(e); at != std::string_view::npos) {
      emit(std::string(1, MEANS[at]), i, i + 2);
      i += 2;
      continue;
    }
    const auto unit = e == 'u' ? hex4(i + 2) : std::nullopt;
    // For an unknown or malformed escape just the backslash is emitted; the characters after it
    // are then read on their own.
    if (!unit) {
      emit(std::string(1, text[i]), i, i + 1);
      ++i;
      continue;
    }
    std::size_t end = i + 6;
    char32_t cp = *unit;
    if (cp >= 0xD800 && cp < 0xDC00 && end + 1 < text.size() && text[end] == '\\' &&
        text[end + 1] == 'u') {
      if (const auto low = hex4(end + 2); low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        end += 6;
      }
    }
    emit(utf8_encode(cp), i, end);
    i = end;
  }
  std::string out;
  bool masked = false;
  std::size_t copied = 0;  // raw bytes before this are in `out`
  for (std::size_t at = decoded.find(secret); at != std::string::npos;
       at = decoded.find(secret, at + secret.size())) {
    const std::size_t from = pieces[at].from;
    const std::size_t to = pieces[at + secret.size() - 1].to;
    if (from < copied) continue;  // overlaps a masked occurrence
    out.append(text, copied, from - copied);
    out += KEY_MASK;
    copied = to;
    masked = true;
  }
  if (!masked) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

void mask_secret_in(Json& value, std::string_view secret) {
  if (secret.size() < 4) return;
  if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    if (s.find(secret) != std::string::npos) s = mask_secret(std::move(s), secret);
  } else if (value.is_array()) {
    for (Json& item : value) mask_secret_in(item, secret);
  } else if (value.is_object()) {
    // Member names cannot be changed in place, so the object is rebuilt and replaces `value` after
    // the loop has moved its items out. Names that become equal once masked share one member, and
    // the later value stays.
    Json out = Json::object();
    for (auto& [name, item] : value.items()) {
      mask_secret_in(item, secret);
      out[name.find(secret) == std::string::npos ? name : mask_secret(name, secret)] = std::move(item);
    }
    value = std::move(out);
  }
}

ApiClient::ApiClient(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
ApiClient::~ApiClient() { OPENSSL_cleanse(api_key_.data(), api_key_.size()); }

std::string ApiClient::lower_base() const { return to_lower(base_url_); }

Json ApiClient::call(const std::string& method, std::string_view path, std::string body,
                     std::chrono::milliseconds timeout) const {
  const std::string url = base_url_ + std::string(path);
  // Checked before headers() is called, so for another scheme no request is built or sent.
  if (!speaks_http(url)) {
    return Json{{"error", "接口地址必须以 http:// 或 https:// 开头"}};
  }
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers();
  request.body = std::move(body);
  request.timeout = timeout;
  request.user_agent = "Abacor/" + std::string(APP_VERSION);
  HttpResponse response;
  try {
    response = http_request(request);
  } catch (const std::exception& e) {
    // The exception text is handed on to callers, so it is masked like a body.
    return Json{{"error", mask_secret(e.what(), api_key_)}};
  }
  // Masking and utf8_prefix work on this repaired text; utf8_prefix needs well-formed UTF-8.
  const std::string clean = utf8_replace_invalid(response.body);
  // Must come before the cut to DETAIL_CHARS: a key lying across the 500th character would lose
  // its end, no longer match and leave its beginning in the detail.
  const std::string text = mask_secret(clean, api_key_);
  if (response.status < 200 || response.status >= 300) {
    return Json{{"error", "HTTP " + std::to_string(response.status)},
                {"status", response.status},
                {"detail", std::string(utf8_prefix(text, DETAIL_CHARS))}};
  }
  // A difference means the body was not valid UTF-8. The test follows the status check so that an
  // HTTP error still reports its code and a readable detail, whatever its encoding.
  if (clean != response.body) {
    return Json{{"error", "响应不是 UTF-8 编码的 JSON"}};
  }
  // The masked text is what gets parsed; KEY_MASK holds no quote or backslash, so a string with a
  // masked key in it remains valid JSON.
  std::optional<Json> parsed = parse_json(text);
  if (!parsed) return Json{{"error", "响应不是有效的 JSON"}};
  if (!parsed->is_object()) return Json{{"error", "响应不是 JSON 对象"}};
  // Escapes the raw masking cannot see through (none known; a decoder may
  // read more forms than ours) are masked in the decoded strings too.
  mask_secret_in(*parsed, api_key_);
  return std::move(*parsed);
}

Json ApiClient::api_get(std::string_view path, std::chrono::milliseconds timeout) const {
  return call("GET", path, {}, timeout);
}

Json ApiClient::api_post(std::string_view path, const Json& payload,
                         std::chrono::milliseconds timeout) const {
  // Non-ASCII characters escaped, like the vendors' own SDKs send them.
  return call("POST", path, payload.dump(-1, ' ', true), timeout);
}

std::optional<std::vector<Json>> model_entries(const Json& body) {
  const auto data = body.find("data");
  const auto models = body.find("models");
  // Presence decides, not content: {"data": null, "models": [...]} selects `data` and gives
  // nullopt.
  const Json* list = data != body.end() ? &*data : models != body.end() ? &*models : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Json> out;
  for (const Json& entry : *list) {
    // One bad entry rejects the whole list. Both callers in this file catch the exception and go
    // on to the next path.
    if (!entry.is_object()) throw std::invalid_argument("模型列表中有不是对象的条目");
    out.push_back(entry);
  }
  return out;
}

std::string model_entry_id(const Json& entry) {
  for (const char* key : {"id", "model"}) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) continue;
    // An id that is not a string is given as its JSON text, so the number 7 becomes "7". A null id
    // was skipped above in favour of `model`.
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return "unknown";
}

Json failure_keys(const Json& failure) {
  Json out{{"error", failure.value("error", std::string("unknown error"))}};
  for (const char* key : {"status", "detail"}) {
    if (failure.contains(key)) out[key] = failure[key];
  }
  return out;
}

std::string failure_detail(const Json& failure) {
  const auto it = failure.find("detail");
  return it != failure.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json probe_outcome(const Json& result, const std::string& model_id, const Json& list_err,
                   const ProbeTexts& texts) {
  if (!result.contains("error")) {
    return Json{{"ok", true},
                {"model_count", 1},
                {"models", Json::array({model_id})},
                {"method", texts.method},
                {"message", texts.message}};
  }
  // Failures that never got an HTTP answer carry neither status nor detail; they read as 0 and
  // empty text and fall through to the last return.
  const int status = result.value("status", 0);
  const std::string detail = failure_detail(result);
  // Must precede the search for "model" below, or a refused key whose detail mentions a model
  // would be reported as accepted.
  if (status == 401 || status == 403) {
    return Json{{"ok", false}, {"error", result["error"]}, {"detail", detail}, {"hint", texts.auth_hint}};
  }
  const std::string lower = to_lower(detail);
  // A complaint about the model implies that the key was accepted, so the connection counts as ok
  // with no models and a warning. For example, status 400 with "Model X is not open" matches
  // through the lower-cased detail.
  if (status == 404 || lower.find("model") != std::string::npos ||
      (texts.not_found_in_detail && lower.find("not found") != std::string::npos)) {
    return Json{{"ok", true},
                {"model_count", 0},
                {"models", Json::array()},
                {"method", texts.method},
                {"warning", texts.warning},
                {"list_models_error", list_err}};
  }
  return Json{{"ok", false},
              {"error", result["error"]},
              {"detail", detail},
              {"hint", texts.other_hint},
              {"list_models_error", list_err}};
}

std::optional<Json> ApiClient::try_model_lists(Json& last_failure) const {
  for (const std::string& path : models_paths()) {
    Json result = api_get(path);
    // A 2xx body with an `error` member of its own also counts as a failure here.
    if (result.contains("error")) {
      last_failure = std::move(result);
      continue;
    }
    std::vector<Json> entries;
    try {
      // A body without a list still counts as an answer, with zero models; list_models instead
      // moves on to the next path in that case.
      entries = model_entries(result).value_or(std::vector<Json>{});
    } catch (const std::invalid_argument& e) {
      last_failure = Json{{"error", e.what()}};
      continue;
    }
    Json ids = Json::array();
    // Only the ids are capped: 120 entries give a model_count of 120 and 50 ids.
    for (std::size_t i = 0; i < entries.size() && i < LISTED_MODELS; ++i) {
      ids.push_back(model_entry_id(entries[i]));
    }
    return Json{{"ok", true},
                {"model_count", entries.size()},
                {"models", std::move(ids)},
                {"method", "list_models"},
                {"raw", std::string(utf8_prefix(dump_json(result), RAW_CHARS))}};
  }
  return std::nullopt;
}

Json ApiClient::list_models() {
  for (const std::string& path : models_paths()) {
    const Json result = api_get(path);
    if (result.contains("error")) continue;
    std::optional<std::vector<Json>> entries;
    try {
      entries = model_entries(result);
    } catch (const std::invalid_argument&) {
      continue;  // a broken list is a failed call
    }
    // No list under either name, so the next path is tried. An empty list does count as an answer
    // and is returned as such.
    if (!entries) continue;
    Json out = Json::array();
    for (const Json& entry : *entries) {
      const auto owner = entry.find("owned_by");
      out.push_back(Json{{"id", model_entry_id(entry)},
                         {"owned_by", owner != entry.end() && owner->is_string()
                                          ? owner->get<std::string>()
                                          : std::string()}});
    }
    return out;
  }
  return Json::array();
}

Json ApiClient::get_balance(std::chrono::milliseconds) {
  return Json{{"ok", false}, {"reason", "not_supported"}, {"message", "该提供商不支持余额查询"}};
}

}  // namespace abacor::vendor_api
