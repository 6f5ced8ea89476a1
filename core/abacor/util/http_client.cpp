/*
 * Sends one HTTP request through libcurl and follows redirects itself instead of leaving them to
 * the library. http_request() loops over perform_once(), which makes a single exchange on a fresh
 * handle and reports the redirect target, if there is one. Between hops the loop compares origins,
 * refuses unsuitable targets, drops headers and may change the method. One deadline spans all
 * hops, while the body limit applies to each answer separately.
 */
#include "abacor/util/http_client.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>

#include "abacor/util/text.h"

namespace abacor {

namespace {

// Concurrent first requests wait here until the one global initialisation is finished.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

// Answering fewer bytes than given makes libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // The min() keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held, 2
  // remain, so a block of 3 is refused whole and none of it is stored.
  if (n > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

std::string too_large_text(std::size_t limit) {
  // Shifting by 20 turns bytes into whole MB: 16777216 becomes 16.
  return "对方的响应超过 " + std::to_string(limit >> 20) +
         " MB，已中止接收（接口地址可能填错，或对方服务异常；请检查接口地址后重试）";
}

}  // namespace

namespace {

struct Hop {
  HttpResponse response;
  std::string location;  // the absolute redirect target of a 3xx answer, else empty
};

// One request, no redirects followed.
Hop perform_once(const HttpRequest& request, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("cannot initialise the HTTP client");
  Hop hop;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    // The explicit size lets a body contain zero bytes. libcurl keeps only the pointer given
    // above, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::runtime_error("cannot build the request headers");
    // Appending to a non-empty list returns the same head, so ownership is released first; reset()
    // alone would free the list it is about to hold. When the append fails, the old list is still
    // owned and gets freed.
    headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl reads a timeout of 0 as no timeout at all, hence at least 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // safe on worker threads
  // The first address may be http (a local stand-in, a user's own proxy
  // service); nothing but http and https is ever spoken (no file:, ftp:...).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  BodySink sink{&hop.response.body, request.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An announced length above the bound fails before any of the body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(
                   std::min<std::size_t>(request.max_body, std::size_t{1} << 62)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  // Checked before the general error, because an abort by collect_body() would otherwise surface
  // as a mere write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw HttpBodyTooLarge(too_large_text(request.max_body));
  }
  if (rc != CURLE_OK) {
    throw std::runtime_error(*error ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.response.status);
  char* location = nullptr;
  // libcurl resolves a relative Location against the request's URL even with following turned off.
  // The text belongs to the handle, so it is copied before the handle is cleaned up.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    hop.location = location;
  }
  return hop;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  const std::pair<CURLUPart, std::string*> parts[] = {
      {CURLUPART_SCHEME, &origin.scheme}, {CURLUPART_HOST, &origin.host}, {CURLUPART_PORT, &origin.port}};
  for (const auto& [part, out] : parts) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  return origin;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
  ensure_curl_initialised();
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  HttpRequest current = request;
  for (int hops = 0;; ++hops) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("Operation timed out (redirects took too long)");
    Hop hop = perform_once(current, left);
    // With max_redirects at 0 or below, a 3xx answer is handed to the caller as it is, as is one
    // without a target.
    if (request.max_redirects <= 0 || !is_redirect(hop.response.status) || hop.location.empty()) {
      return std::move(hop.response);
    }
    // With a limit of 3, hops 0, 1 and 2 are followed and a fourth redirect in a row throws.
    if (hops >= request.max_redirects) {
      throw std::runtime_error("Maximum (" + std::to_string(request.max_redirects) +
                               ") redirects followed");
    }
    const auto from = origin_of(current.url);
    const auto to = origin_of(hop.location);
    if (!to || (to->scheme != "https" && !(from && *from == *to))) {
      throw std::runtime_error("redirect to a non-https address refused");
    }
    // The headers are erased from `current`, so they stay gone even if a later hop leads back to
    // the first origin. An address that cannot be parsed counts as another origin.
    if (!(from && *from == *to)) {
      // Credentials (Authorization, x-api-key...) are meant for the address
      // the user gave; another origin gets none of the request's own
      // headers but its content type.
      std::erase_if(current.headers, [](const auto& header) {
        return to_lower(header.first) != "content-type";
      });
    }
    // A 303 turns whatever method was used into GET, 301 and 302 do so only for POST, and 307 and
    // 308 repeat the method and body unchanged.
    if (hop.response.status == 303 ||
        ((hop.response.status == 301 || hop.response.status == 302) && current.method == "POST")) {
      current.method = "GET";
      current.body.clear();
    }
    current.url = hop.location;
  }
}

std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return url;
  }
  std::string out(host);
  curl_free(host);
  return out;
}

}  // namespace abacor
