/*
 * Hands out spdlog loggers by name, creating each on first request with a stderr sink and a
 * warning threshold.
 */
#include "abacor/log.h"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace abacor::log {

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  // Lookup and creation must be one step: spdlog throws when a name is registered twice.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_color_mt(name);
  logger->set_level(spdlog::level::warn);
  logger->set_pattern("%Y-%m-%d %H:%M:%S %l %n: %v");
  return logger;
}

}  // namespace abacor::log
