#pragma once
// The terminal's commands beside `serve`: `import`, `report`, `statusline`
// and `export`, each a subcommand of the one CLI11 parser with its options,
// examples and the function that runs it. Exit codes: 0 success, 1 failure
// (the reason on standard error, Chinese or with --locale en English), 2 bad
// arguments.

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

namespace abacor::desktop {

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_BAD_ARGUMENTS = 2;

struct CliCommand {
  CLI::App* app;           // the parsed subcommand
  std::function<int()> run;  // its exit code
};

// Adds the commands to `cli`; the options they parse live in the returned
// functions, so the list must outlive the parse.
std::vector<CliCommand> add_cli_commands(CLI::App& cli);

// The exit code of a parse that stopped: --help and --version print and
// answer 0, an error prints its message and the usage hint and answers 2.
int cli_parse_exit(CLI::App& cli, const CLI::ParseError& error);

}  // namespace abacor::desktop
