// Console output of the commands: whole texts written straight to standard output or
// standard error (no stream buffer in between, so they keep their order with the log
// lines). A failed or short write is ignored: a closed pipe or a full disk never ends the
// process (SIGPIPE is ignored at start-up).
#pragma once

#include <string_view>

namespace narvo::node {

void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace narvo::node
