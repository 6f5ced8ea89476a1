#pragma once
// A small outbound HTTP client over libcurl, shared by every module that
// talks to a service on the internet (the exchange-rate service, vendor
// APIs). Proxies come from the environment (https_proxy, HTTPS_PROXY,
// no_proxy...), which libcurl reads by default; redirects are followed only
// to https addresses or within the same origin (scheme, host and port), and
// a redirect to another origin carries none of the request's own headers but
// Content-Type, so credentials stay with the address they were meant for.
// Only http and https are spoken. Safe from any thread.
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace abacor {

// 16 MB: a vendor's model list or usage report is a few hundred kilobytes.
inline constexpr std::size_t DEFAULT_MAX_BODY = std::size_t{16} << 20;

// An answer longer than the request's max_body; what() is Chinese, for the
// user.
class HttpBodyTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for methods other than GET
  std::chrono::milliseconds timeout{8000};  // for the whole request, redirects included
  int max_redirects = 3;
  std::string user_agent = "Abacor";
  // The largest body read; a longer answer is cut off at this many bytes
  // and the request fails with HttpBodyTooLarge, so no answer can fill the
  // memory.
  std::size_t max_body = DEFAULT_MAX_BODY;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs the request. Answers of any status are returned; a failure to get
// an answer (name resolution, connection, time-out, a redirect to another
// origin that is not https, too many redirects, a scheme other than http and
// https) throws std::runtime_error with a description (libcurl's own where
// it has one); an answer longer than max_body throws HttpBodyTooLarge, the
// transfer aborted at the bound.
HttpResponse http_request(const HttpRequest& request);

// The host name of `url`, or `url` itself when it cannot be read.
std::string url_host(const std::string& url);

}  // namespace abacor
