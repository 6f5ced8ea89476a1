/*
 * Sends requests to vendor APIs and turns network, status and parse failures into a JSON object
 * with an "error" key, which callers test before they read anything else. GET and POST share one
 * path through call(), where the reply is repaired to valid UTF-8, masked and only then parsed or
 * quoted. On top of that, model lists are read from the first path that works, and probe results
 * are sorted into accepted key, refused key and other failure.
 */
#include "abacor/vendor_api/clients.h"

#include <stdexcept>

#include <openssl/crypto.h>

#include "abacor/paths.h"
#include "abacor/util/http_client.h"
#include "abacor/util/text.h"

namespace abacor::vendor_api {

namespace {

constexpr std::size_t DETAIL_CHARS = 500;
constexpr std::size_t RAW_CHARS = 2000;
constexpr std::size_t LISTED_MODELS = 50;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop for ever.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// True for the two schemes the clients speak, in any letter case.
bool speaks_http(std::string_view url) {
  const std::string lower = to_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  // A very short key is not masked, as its characters would match all over ordinary text.
  if (secret.size() < 4) return text;
  replace_all(text, secret, KEY_MASK);
  // A JSON reply can quote the key in escaped form, which the plain search misses: ab"cd appears
  // there as ab\"cd. The outer quotes are removed before the second search.
  const std::string escaped = Json(std::string(secret)).dump();  // with its quotes
  const std::string_view inner(escaped.data() + 1, escaped.size() - 2);
  if (inner != secret) replace_all(text, inner, KEY_MASK);
  return text;
}

ApiClient::ApiClient(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Unlike a plain memset before destruction, this wipe may not be optimised away.
ApiClient::~ApiClient() { OPENSSL_cleanse(api_key_.data(), api_key_.size()); }

std::string ApiClient::lower_base() const { return to_lower(base_url_); }

Json ApiClient::call(const std::string& method, std::string_view path, std::string body,
                     std::chrono::milliseconds timeout) const {
  const std::string url = base_url_ + std::string(path);
  // This comes before the headers are built, so the key enters no request for another scheme.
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
    return Json{{"error", mask_secret(e.what(), api_key_)}};
  }
  const std::string clean = utf8_replace_invalid(response.body);
  // Masking must precede the cut to DETAIL_CHARS: a key split by the cut would no longer match,
  // and its first part would stay readable.
  const std::string text = mask_secret(clean, api_key_);
  if (response.status < 200 || response.status >= 300) {
    return Json{{"error", "HTTP " + std::to_string(response.status)},
                {"status", response.status},
                {"detail", std::string(utf8_prefix(text, DETAIL_CHARS))}};
  }
  // The repair changes a body only if it had invalid bytes, so a difference proves the reply was
  // not UTF-8. Error replies returned earlier may still quote the repaired text.
  if (clean != response.body) {
    return Json{{"error", "响应不是 UTF-8 编码的 JSON"}};
  }
  std::optional<Json> parsed = parse_json(text);
  if (!parsed) return Json{{"error", "响应不是有效的 JSON"}};
  if (!parsed->is_object()) return Json{{"error", "响应不是 JSON 对象"}};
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
  // "data" wins when both keys exist, even if it is not an array; the result is then nullopt.
  const Json* list = data != body.end() ? &*data : models != body.end() ? &*models : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Json> out;
  for (const Json& entry : *list) {
    // One bad entry rejects the whole list. Callers must catch this, separately from nullopt,
    // which means that there was no array.
    if (!entry.is_object()) throw std::invalid_argument("模型列表中有不是对象的条目");
    out.push_back(entry);
  }
  return out;
}

std::string model_entry_id(const Json& entry) {
  for (const char* key : {"id", "model"}) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) continue;
    // An id that is not a string is written as JSON, so the number 7 becomes "7".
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
  // A failure without an HTTP status, such as a lost connection, counts as 0 and has no detail, so
  // it falls through to the last answer.
  const int status = result.value("status", 0);
  const std::string detail = failure_detail(result);
  // Refused keys are handled before the text is searched; otherwise a 403 whose detail mentions a
  // model would be reported as ok.
  if (status == 401 || status == 403) {
    return Json{{"ok", false}, {"error", result["error"]}, {"detail", detail}, {"hint", texts.auth_hint}};
  }
  const std::string lower = to_lower(detail);
  // The vendor got as far as judging the model, which is taken as an accepted key: status 400 with
  // "Model x does not exist" gives ok with a warning and no models.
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
    if (result.contains("error")) {
      last_failure = std::move(result);
      continue;
    }
    std::vector<Json> entries;
    try {
      // A reply without a list still counts as success here, with zero models, whereas
      // list_models() goes on to the next path.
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
  // Callers get the same empty array when every path failed as when a vendor lists no models.
  return Json::array();
}

Json ApiClient::get_balance(std::chrono::milliseconds) {
  return Json{{"ok", false}, {"reason", "not_supported"}, {"message", "该提供商不支持余额查询"}};
}

}  // namespace abacor::vendor_api
