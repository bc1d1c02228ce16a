// The node's panics are base's (base/src/panic.h): one report format, one rule for
// thread names, one answer to panics of several threads at once. This header gives the node
// a panic that takes a message already formatted, and base's thread naming under the
// node's names.
//
// A panic writes "thread '<name>' panicked at <file>:<line>:<column>:", a line feed, the
// message and a line feed to standard error, then aborts the whole process (SIGABRT).
// Nothing catches a panic and nothing is cleaned up.
#pragma once

#include <string_view>

#include "base/src/panic.h"

namespace narvo::node {

[[noreturn]] inline void panic(std::string_view message,
                               narvo::SourceLocation where = narvo::SourceLocation::current()) noexcept {
  narvo::panic_at(where, message);
}

using narvo::current_thread_name;
using narvo::install_terminate_handler;
using narvo::name_thread_for_panics;
using narvo::set_current_thread_name;

}  // namespace narvo::node
