#pragma once
// Clients of vendor APIs: one base with the HTTP transport and two kinds,
// OpenAI-compatible and Anthropic-compatible, with the Volcano Engine Ark
// "Coding Plan" probes and the DeepSeek balance call. A client is made per
// operation from a stored connection and dropped after it; it holds the
// decrypted key only for its own life.
//
// Every call returns a result and never throws for anything the vendor or
// the network does: low-level calls answer the body (a JSON object) on
// success and a mapping with `error` otherwise; operations answer `ok`. A
// vendor body that echoes the key, escaped or not, has it replaced by
// KEY_MASK in its raw text before anything reads it and again in every
// decoded string, so no result, store row or log line ever holds the key.
// A body is read up to DEFAULT_MAX_BODY (util/http_client); a longer one is
// a failed call with the Chinese reason. Calls
// block for at most their time-out. Safe to use one client per thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abacor/util/json.h"

namespace abacor::vendor_api {

// The Volcano Engine cloud domain: a base URL whose lower-cased text holds
// it belongs to the Ark service.
inline constexpr std::string_view ARK_DOMAIN = "volces.com";
inline constexpr std::string_view ARK_OPENAI_CODING_URL =
    "https://ark.cn-beijing.volces.com/api/coding/v3";
inline constexpr std::string_view ARK_ANTHROPIC_CODING_URL =
    "https://ark.cn-beijing.volces.com/api/coding";

inline constexpr std::string_view KEY_MASK = "***";

inline constexpr std::chrono::milliseconds GET_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds POST_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds BALANCE_TIMEOUT{15000};

// `text` with every occurrence of `secret` replaced by KEY_MASK, as written
// and in every spelling of JSON string escapes (\uXXXX in either letter
// case, surrogate pairs, \/ and the other short escapes, mixed with plain
// characters). Secrets shorter than 4 characters are left alone: masking
// them would maim any text.
std::string mask_secret(std::string text, std::string_view secret);
// The same for every decoded string of `value`, member names included.
void mask_secret_in(Json& value, std::string_view secret);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ApiClient {
 public:
  // Trailing "/" characters of `base_url` are dropped.
  ApiClient(std::string base_url, std::string api_key);
  virtual ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const std::string& base_url() const { return base_url_; }

  // GET base_url + path with the kind's headers. A 2xx answer whose body is
  // a JSON object gives that object; an HTTP error status gives {error
  // "HTTP <code>", status, detail (first 500 characters of the body)}; any
  // other failure (network, TLS, time-out, a body that is not a JSON object,
  // a scheme other than http or https) gives {error}.
  Json api_get(std::string_view path, std::chrono::milliseconds timeout = GET_TIMEOUT) const;
  // POST of `payload` as JSON (non-ASCII escaped), with Content-Type
  // application/json; results as api_get.
  Json api_post(std::string_view path, const Json& payload,
                std::chrono::milliseconds timeout = POST_TIMEOUT) const;

  // {ok, model_count, models (first 50 ids), method, raw} on the first model
  // list path that answers; the kinds add their fallbacks and hints.
  virtual Json test_connection(const std::optional<std::string>& model_id = std::nullopt) = 0;
  // [{id, owned_by}] from the first model list path that answers with a
  // list; empty when none does.
  virtual Json list_models();
  // Dates as "%Y-%m-%d".
  virtual Json get_usage(const std::string& start_date, const std::string& end_date) = 0;
  // Default: {ok false, reason "not_supported", message}; no request.
  virtual Json get_balance(std::chrono::milliseconds timeout = BALANCE_TIMEOUT);

 protected:
  virtual HeaderList headers() const = 0;
  virtual std::vector<std::string> models_paths() const = 0;
  const std::string& api_key() const { return api_key_; }
  // Lower-cased base URL, for the vendor tests.
  std::string lower_base() const;
  // The list-models step of test_connection: the success result, or nullopt
  // with `last_failure` set to the last path's failure.
  std::optional<Json> try_model_lists(Json& last_failure) const;

 private:
  Json call(const std::string& method, std::string_view path, std::string body,
            std::chrono::milliseconds timeout) const;

  std::string base_url_;
  std::string api_key_;
};

class OpenAiCompatClient : public ApiClient {
 public:
  using ApiClient::ApiClient;

  Json test_connection(const std::optional<std::string>& model_id = std::nullopt) override;
  Json get_usage(const std::string& start_date, const std::string& end_date) override;
  // DeepSeek bases (lower-cased base URL holding "deepseek") ask the vendor;
  // every other base answers "not_supported".
  Json get_balance(std::chrono::milliseconds timeout = BALANCE_TIMEOUT) override;

  bool is_ark_base() const;
  std::string ark_coding_hint() const;

 protected:
  HeaderList headers() const override;
  std::vector<std::string> models_paths() const override;

 private:
  Json test_ark_chat(const std::string& model_id, const Json& list_err) const;
  Json get_deepseek_balance(std::chrono::milliseconds timeout) const;
};

class AnthropicCompatClient : public ApiClient {
 public:
  using ApiClient::ApiClient;

  Json test_connection(const std::optional<std::string>& model_id = std::nullopt) override;
  // No request: Anthropic offers no billing API.
  Json get_usage(const std::string& start_date, const std::string& end_date) override;

  bool is_ark_coding() const;

 protected:
  HeaderList headers() const override;
  std::vector<std::string> models_paths() const override;

 private:
  Json test_ark_messages(const std::string& model_id, const Json& list_err) const;
};

// The model list of a successful body: its `data`, else its `models` when
// `data` is absent; nullopt when that is no list. Each entry must be an
// object (std::invalid_argument otherwise); its id is `id`, else `model`,
// else "unknown".
std::optional<std::vector<Json>> model_entries(const Json& body);
std::string model_entry_id(const Json& entry);

// The texts of one Ark probe's outcomes.
struct ProbeTexts {
  std::string method;        // "chat_completions" or "messages"
  std::string message;       // on success
  std::string auth_hint;     // on 401 or 403
  std::string warning;       // key accepted, model refused
  std::string other_hint;    // any other failure
  bool not_found_in_detail;  // whether "not found" in the detail also means the model
};

// The result of an Ark probe answered with `result`: success, refused key,
// unknown model (404, or a detail naming the model) or another failure.
Json probe_outcome(const Json& result, const std::string& model_id, const Json& list_err,
                   const ProbeTexts& texts);

// What a failed operation carries of a low-level failure: `error`, and
// `status` and `detail` when present.
Json failure_keys(const Json& failure);
// The failure's `detail` text, or empty text.
std::string failure_detail(const Json& failure);

}  // namespace abacor::vendor_api
