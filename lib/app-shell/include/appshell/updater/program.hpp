// Running a program with an argument list (never through a shell) and
// collecting what it writes; the seam through which the updater's
// installers and helpers run the system's tools, so tests can fake them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace appshell::updater {

struct ProgramResult {
  int status = 0;   // exit status
  std::string out;  // standard output (the first MiB)
  std::string err;  // standard error (the first MiB)
};

// argv[0] is the program's absolute path. `env`: exactly this environment
// ("NAME=value" entries), or the caller's when absent. Fails when the
// program cannot be started or does not end normally (a signal).
using ProgramRunner = std::function<tl::expected<ProgramResult, std::string>(
    const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env)>;

tl::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                     const std::optional<std::vector<std::string>>& env);

// The last non-empty line of a program's message, for an error text.
std::string last_line(const std::string& text);

}  // namespace appshell::updater
