// The node's password, as the start command asks for it.
//
// Standard input a terminal: "Password: " is written to /dev/tty, one line is read from
// /dev/tty with echo off (the closing line feed is still shown) and the terminal's
// attributes are restored afterwards in every case, also when a signal ends the process
// during the prompt: for the prompt's duration every signal whose default action ends the
// process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time signals, ...)
// and that still has that default gets a handler that restores the terminal and then lets
// the signal take its default effect. A signal the process ignores stays ignored (a daemon
// started under nohup keeps waiting for its password through a SIGHUP). The line
// loses its line feed and one carriage return before it; after a Ctrl-U (U+0015) only the
// text behind the last one counts; nothing is trimmed. Input that ends without a line
// feed is an error, and the prompt's line is ended before it is reported.
//
// Standard input not a terminal: no prompt; one line (up to and including the first line
// feed, or to the end of input) is read byte by byte, so nothing after it is consumed, and
// trimmed of Unicode white space at both ends.
//
// The password and every buffer that held its bytes are wiped. Runs on the calling thread
// and blocks it. Not re-entrant (the prompt's signal handlers are process-wide).
#pragma once

#include <string_view>

#include "base/src/expected.h"
#include "core/src/io_error.h"
#include "node/src/secret.h"

namespace narvo::node {

Expected<Secret, core::IoError> read_password();

// The password in a line read from the terminal (with its line feed, if one came).
Expected<std::string_view, core::IoError> terminal_line_password(std::string_view line);

// The password in a line read from a pipe or file.
Expected<std::string_view, core::IoError> piped_line_password(std::string_view line);

}  // namespace narvo::node
