/*
 * Lets a handler abandon a request by throwing an exception that carries the HTTP status and a
 * JSON detail.
 */
#pragma once
// Rule violations inside handlers: thrown, answered as {"detail": ...}.

#include <stdexcept>
#include <string>

#include "abacor/util/json.h"

namespace abacor::http {

struct HttpError : std::runtime_error {
  // The base is initialised before the members, so what() gets its text before detail is moved
  // from.
  HttpError(int status, Json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status(status),
        detail(std::move(detail)) {}
  int status;
  Json detail;
};

inline HttpError not_found(std::string message) { return HttpError(404, std::move(message)); }
inline HttpError bad_request(std::string message) { return HttpError(400, std::move(message)); }

}  // namespace abacor::http
