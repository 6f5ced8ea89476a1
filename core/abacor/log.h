#pragma once
// The service's named loggers: "abacor" and its children. Warnings and
// errors go to standard error; informational lines are not recorded.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace abacor::log {

// The logger named `name` ("abacor", "abacor.agent", ...), created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

inline std::shared_ptr<spdlog::logger> app() { return get("abacor"); }
inline std::shared_ptr<spdlog::logger> store() { return get("abacor.database"); }

}  // namespace abacor::log
