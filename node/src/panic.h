// Panics: the end of the process on a broken invariant or an impossible state.
//
// A panic writes "thread '<name>' panicked at <file>:<line>:<column>:", a line feed, the
// message and a line feed to standard error in one write, then aborts the whole process
// (SIGABRT). Nothing catches a panic and nothing is cleaned up: no destructor runs, no log
// line follows. Any thread may panic; a thread without a name shows "<unnamed>".
//
// install_terminate_handler() routes std::terminate (an exception that leaves a thread or
// a noexcept function) through the same report, with the exception's text as the message.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace narvo::node {

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// The report panic() writes, without writing it (for tests). `location` is
// "<file>:<line>:<column>".
std::string panic_report(std::string_view thread_name, std::string_view location,
                         std::string_view message);

// The calling thread's name: the one given by name_thread_for_panics, else the name the
// kernel keeps for it ("<unnamed>" when it has none).
std::string current_thread_name();

// Names the calling thread, for the kernel (ps, /proc) and for panics; at most 15 bytes
// are kept.
void set_current_thread_name(const char* name);

// Names the calling thread for panic reports only, leaving the kernel's name alone (the
// main thread keeps the program's name in ps and /proc, and reports as "main").
// `name` must outlive the thread.
void name_thread_for_panics(const char* name);

void install_terminate_handler();

}  // namespace narvo::node
