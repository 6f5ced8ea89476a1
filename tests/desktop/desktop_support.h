#pragma once
// Small helpers for the launcher tests: fake programs on a temporary PATH
// that record how they were called, and waits for what they leave behind.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.h"

namespace abacor::testing {

// Writes an executable shell script `dir`/`name` running `body`.
inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A program that writes its name and arguments, one a line, to `record`
// and exits with `code`. Shell built-ins only, so PATH may hold nothing
// else; the closing "." line tells readers the record is complete.
inline std::filesystem::path write_recorder(const std::filesystem::path& dir, const std::string& name,
                                            const std::filesystem::path& record, int code = 0) {
  return write_script(dir, name,
                      "printf '%s\\n' \"${0##*/}\" \"$@\" . > '" + record.string() + "'\nexit " +
                          std::to_string(code));
}

// The lines a recorder wrote to `path`, once complete (empty when nothing
// arrived within `limit`).
inline std::vector<std::string> wait_for_record(const std::filesystem::path& path,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = read_file(path);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".\n") == 0 &&
        (text.size() == 2 || text[text.size() - 3] == '\n')) {
      std::vector<std::string> lines;
      std::size_t start = 0;
      while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      lines.pop_back();
      return lines;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace abacor::testing
