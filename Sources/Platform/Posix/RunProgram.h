#pragma once

#include <string>
#include <vector>

// Runs another program directly from an argument vector, never through a shell, so no
// argument is ever interpreted. Used to drive systemctl.
namespace platform {
namespace posix {

// Runs arguments[0] (searched on PATH when it holds no '/') with the given arguments, its
// standard input from /dev/null, its standard error discarded and no signals blocked, and
// waits for it to end. Returns its exit status; -1 with the last error set when it could not
// be started or did not exit normally. When output is given it receives standard output.
int runProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

}  // namespace posix
}  // namespace platform
