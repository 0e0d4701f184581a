#ifndef TESTS_SUPPORT_TERMINAL_H
#define TESTS_SUPPORT_TERMINAL_H

// A program run on a pseudo-terminal of its own, as an operator at a
// terminal runs it: standard input, output and error are the terminal.

#include "tests/support/host_process.h"

#include <string>
#include <vector>

// Runs path with args on a new pseudo-terminal; once the text `prompt` has
// shown, types `answer` (a line: "y\n"), or nothing when prompt is empty.
// out holds everything the terminal showed (the echoed answer included,
// "\r\n" line ends as "\n"); status as run_program gives it. Bounded: a
// program still running after 60 s is killed (status 128 + 9).
Program_Result run_in_terminal(const std::string& path, const std::vector<std::string>& args,
                               const std::string& prompt, const std::string& answer);

#endif
