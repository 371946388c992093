// Starting a program that outlives the panel, without a shell.
#pragma once

#include <string>
#include <vector>

namespace ornix {

// Starts argv[0] with the arguments argv[1..] as a detached process: its own
// session, stdin/stdout/stderr on /dev/null, no descriptor of the panel, the
// panel's environment and current folder, not a child of the panel (no zombie
// is left behind). A program name without "/" is looked up in PATH. Returns 0
// once the program is running its own code, 1 when it could not be started
// (missing, not executable, out of resources); error (when given) then
// receives the errno of the failed step (ENOENT for a program not found).
int startDetachedProcess(const std::vector<std::string>& argv, int* error = nullptr);

}  // namespace ornix
