/*
 * Tests a key against an Anthropic-style API by asking for its model lists and, when these fail on
 * an Ark coding address, by sending a message limited to one token. The failure of the first step
 * travels along, so the final answer can still report it. Usage queries get a fixed reply without
 * a request.
 */
#include "abacor/util/text.h"
#include "abacor/vendor_api/clients.h"

namespace abacor::vendor_api {

namespace {

std::string hint_base_url() {
  return "Coding Plan Anthropic 协议 Base URL: " + std::string(ARK_ANTHROPIC_CODING_URL);
}

}  // namespace

HeaderList AnthropicCompatClient::headers() const {
  return {{"x-api-key", api_key()},
          {"anthropic-version", "2023-06-01"},
          {"Content-Type", "application/json"}};
}

bool AnthropicCompatClient::is_ark_coding() const {
  const std::string base = lower_base();
  return base.find(ARK_DOMAIN) != std::string::npos && base.find("/coding") != std::string::npos;
}

std::vector<std::string> AnthropicCompatClient::models_paths() const {
  return {"/v1/models", "/models"};
}

Json AnthropicCompatClient::test_connection(const std::optional<std::string>& model_id) {
  Json last_failure{{"error", "no model list path"}};
  // The initial text survives only when no path is tried; each failed path overwrites it, so the
  // failure of "/models" is the one reported.
  if (auto listed = try_model_lists(last_failure)) return std::move(*listed);
  const bool ark = is_ark_coding();
  // The probe message has to name a model, so without one the list failure is the result.
  if (ark && model_id && !model_id->empty()) return test_ark_messages(*model_id, last_failure);
  Json out{{"ok", false}};
  out.update(failure_keys(last_failure));
  if (ark) out["hint"] = hint_base_url();
  return out;
}

Json AnthropicCompatClient::test_ark_messages(const std::string& model_id,
                                              const Json& list_err) const {
  const Json payload{{"model", model_id},
                     {"max_tokens", 1},
                     {"messages", Json::array({Json{{"role", "user"}, {"content", "ping"}}})}};
  // The final false means that "not found" in the detail does not by itself count as a missing
  // model.
  return probe_outcome(api_post("/v1/messages", payload), model_id, list_err,
                       {"messages", "鉴权成功（Anthropic messages）",
                        "Coding Plan Anthropic 协议请使用 " + std::string(ARK_ANTHROPIC_CODING_URL),
                        "鉴权通过，但模型「" + model_id + "」不可用", hint_base_url(), false});
}

Json AnthropicCompatClient::get_usage(const std::string&, const std::string&) {
  return Json{{"ok", false},
              {"reason", "billing_api_unavailable"},
              {"message",
               "Anthropic 不提供 REST 计费 API。用量数据已从本地日志解析，可通过 Console "
               "账单手动对账。"}};
}

}  // namespace abacor::vendor_api
