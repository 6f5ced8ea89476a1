#pragma once
// Where the application finds its read-only resources and keeps its data.
// Every location is computed on demand from the environment and the running
// executable; none of these functions creates a directory.
//
// Layouts:
//  - packaged: the executable has a folder "resources" beside it holding
//    "static" (the user interface), "assets" and the tokenizer data; that
//    folder is the project root.
//  - source: the executable runs from a build folder inside the source tree;
//    the project root is the nearest ancestor holding both "core" and "web".

#include <filesystem>
#include <string_view>

namespace abacor {

inline constexpr std::string_view APP_DIR_NAME = "Abacor";
inline constexpr std::string_view APP_VERSION = "0.1.3";
inline constexpr std::string_view APP_TITLE = "Abacor";
inline constexpr std::string_view APP_DESCRIPTION =
    "AI 消耗智能管控 Agent — 实时监控、智能诊断、一键优化";

// Directory of the running executable.
std::filesystem::path executable_dir();
bool is_frozen();
std::filesystem::path project_root();
std::filesystem::path static_dir();
std::filesystem::path data_dir();
std::filesystem::path db_path();

}  // namespace abacor
