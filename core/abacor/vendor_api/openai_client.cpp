/*
 * Asks an OpenAI-style HTTP interface for its model list, usage and balance, and turns each reply
 * into a JSON result with an `ok` flag. A reply holding an `error` key counts as a failure, and
 * such failures select the next path to try or the reason to report. The connection test starts
 * with the model lists and, on an Ark address with a model given, falls back to a tiny chat
 * request. Balances have a DeepSeek branch of their own; other addresses use the base class.
 */
#include <optional>
#include <stdexcept>

#include "abacor/util/text.h"
#include "abacor/vendor_api/clients.h"

namespace abacor::vendor_api {

namespace {

// Cap on the dumped reply that get_usage reports as `detail` when the reply has no detail of its
// own.
constexpr std::size_t DETAIL_CHARS = 500;

// An amount of the balance call: a number or numeric text; absent, null or
// empty counts as 0. Anything else is no amount (std::invalid_argument).
double amount(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text(trim(it->get<std::string>()));
    if (text.empty()) return 0.0;
    // Text is trimmed first, so " 12.50 " gives 12.5. Text that does not parse falls through to
    // the throw below, which names the field.
    if (auto v = parse_real(text)) return *v;
  }
  throw std::invalid_argument(std::string("余额字段 ") + key + " 不是数字");
}

// The caller passes null for a missing flag, so null has to mean true here: a vendor that says
// nothing about availability counts as available.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_null()) return true;  // absent
  return !value.empty();
}

}  // namespace

HeaderList OpenAiCompatClient::headers() const {
  return {{"Authorization", "Bearer " + api_key()}, {"Content-Type", "application/json"}};
}

bool OpenAiCompatClient::is_ark_base() const {
  return lower_base().find(ARK_DOMAIN) != std::string::npos;
}

// A base ending in /v3, say, already carries its version, so the bare /models goes first;
// otherwise /v1/models does. Both orders hold the same two paths.
std::vector<std::string> OpenAiCompatClient::models_paths() const {
  const std::string& base = base_url();
  bool versioned = false;
  for (const char* suffix : {"/v1", "/v2", "/v3", "/v4"}) {
    versioned = versioned || base.ends_with(suffix);
  }
  if (is_ark_base() || versioned) return {"/models", "/v1/models"};
  return {"/v1/models", "/models"};
}

std::string OpenAiCompatClient::ark_coding_hint() const {
  const std::string base = lower_base();
  // Only an /api/v3 address without /coding gets the advice to switch; any other address gets the
  // reminder of which URL and model names to check.
  if (base.find("/api/v3") != std::string::npos && base.find("/coding") == std::string::npos) {
    return "当前为在线推理地址 /api/v3。若已订阅 Coding Plan，请改用 " +
           std::string(ARK_OPENAI_CODING_URL) + "，模型名用小写套餐名如 doubao-seed-2.0-code";
  }
  return "Coding Plan 请确认 Base URL 为 " + std::string(ARK_OPENAI_CODING_URL) +
         "，模型名如 doubao-seed-2.0-code / ark-code-latest";
}

Json OpenAiCompatClient::test_connection(const std::optional<std::string>& model_id) {
  // Starts as a valid error object, so the code below has a failure to report even if no path was
  // tried.
  Json last_failure{{"error", "no model list path"}};
  if (auto listed = try_model_lists(last_failure)) return std::move(*listed);
  const bool ark = is_ark_base();
  // The chat probe needs a model name, so without one the list failure is reported together with
  // the hint.
  if (ark && model_id && !model_id->empty()) return test_ark_chat(*model_id, last_failure);
  Json out{{"ok", false}};
  out.update(failure_keys(last_failure));
  if (ark) out["hint"] = ark_coding_hint();
  return out;
}

Json OpenAiCompatClient::test_ark_chat(const std::string& model_id, const Json& list_err) const {
  // One short message and max_tokens 1 keep the generated reply, and so the cost of the probe,
  // minimal.
  const Json payload{{"model", model_id},
                     {"messages", Json::array({Json{{"role", "user"}, {"content", "ping"}}})},
                     {"max_tokens", 1}};
  const std::string hint = ark_coding_hint();
  return probe_outcome(api_post("/chat/completions", payload), model_id, list_err,
                       {"chat_completions", "鉴权成功（chat/completions）", hint,
                        "鉴权通过，但模型「" + model_id + "」不可用，请检查 Coding Plan 模型名", hint,
                        true});
}

Json OpenAiCompatClient::get_usage(const std::string& start_date, const std::string& end_date) {
  // The dates go into the query unescaped, so they must be plain text such as 2024-05-01.
  const std::string query = "?start_date=" + start_date + "&end_date=" + end_date;
  const Json first = api_get("/v1/usage" + query);
  if (!first.contains("error")) return Json{{"ok", true}, {"source", "usage"}, {"data", first}};
  const Json second = api_get("/dashboard/usage" + query);
  if (!second.contains("error")) {
    return Json{{"ok", true}, {"source", "dashboard"}, {"data", second}};
  }
  // The detail describes the first path's failure, while the message further down takes the
  // second's error.
  const std::string detail = first.contains("detail")
                                 ? failure_detail(first)
                                 : std::string(utf8_prefix(dump_json(first), DETAIL_CHARS));
  // Only endpoints that are not there mean the interface offers no usage
  // query; a refused key, a server error or no answer is a failed query.
  const auto missing = [](const Json& r) {
    // A failure without a status reads as 0 and so is not taken for a missing endpoint. For
    // example, 404 with 405 gives billing_api_unavailable, but 404 with 500 gives
    // usage_query_failed.
    const int status = r.value("status", 0);
    return status == 404 || status == 405;
  };
  if (!missing(first) || !missing(second)) {
    return Json{{"ok", false},
                {"reason", "usage_query_failed"},
                {"message", "用量查询失败：" + second.value("error", first.value("error", std::string("无应答")))},
                {"detail", detail}};
  }
  return Json{{"ok", false},
              {"reason", "billing_api_unavailable"},
              {"message", "该接口不支持用量查询（大多数第三方代理不开放计费 API）"},
              {"detail", detail}};
}

Json OpenAiCompatClient::get_balance(std::chrono::milliseconds timeout) {
  if (lower_base().find("deepseek") != std::string::npos) return get_deepseek_balance(timeout);
  return ApiClient::get_balance(timeout);
}

Json OpenAiCompatClient::get_deepseek_balance(std::chrono::milliseconds timeout) const {
  const Json body = api_get("/user/balance", timeout);
  if (body.contains("error")) {
    Json out{{"ok", false}};
    out.update(body);
    return out;
  }
  const auto infos = body.find("balance_infos");
  // Points into `body`, which must stay alive and unchanged while it is used.
  const Json* chosen = nullptr;
  if (infos != body.end() && infos->is_array()) {
    for (const Json& entry : *infos) {
      if (!entry.is_object()) {
        return Json{{"ok", false}, {"error", "余额接口返回的 balance_infos 条目不是对象"}};
      }
      // The first entry is the fallback and a CNY entry overrides it: USD then CNY picks CNY, USD
      // then EUR picks USD.
      if (!chosen) chosen = &entry;
      if (entry.value("currency", Json()) == "CNY") {
        chosen = &entry;
        break;
      }
    }
  }
  // Reached when balance_infos is absent, not an array or empty.
  if (!chosen) {
    return Json{{"ok", false}, {"reason", "empty_balance"}, {"message", "余额接口未返回数据"}};
  }
  // amount() throws for a field that is not numeric; the catch turns that into an `ok` false
  // answer, so no partial balance gets out.
  try {
    const Json& entry = *chosen;
    const auto currency = entry.find("currency");
    return Json{{"ok", true},
                {"provider", "deepseek"},
                {"is_available", truthy(body.value("is_available", Json()))},
                {"currency", currency != entry.end() && currency->is_string()
                                 ? currency->get<std::string>()
                                 : std::string("CNY")},
                {"total_balance", amount(entry, "total_balance")},
                {"granted_balance", amount(entry, "granted_balance")},
                {"topped_up_balance", amount(entry, "topped_up_balance")}};
  } catch (const std::invalid_argument& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace abacor::vendor_api
