// The node's data directory: where config.json, keyfile, daemon.pid, index.db and data live.
//
// data_dir() is evaluated anew on every call, never cached:
// 1. NARVO_HOME when it is set and valid UTF-8, unchanged (not expanded, not made absolute;
//    an empty value is the empty path, so names joined to it are relative to the working
//    directory);
// 2. else ".narvo" in the home directory: HOME when set and not empty, else the home
//    directory of the real user's password database entry when it is not empty;
// 3. else the relative path ".narvo".
// It never fails. Names are joined to it with operator/ (no separator after an empty path).
// Safe to call from any thread; it only reads the environment and the password database.
#pragma once

#include <filesystem>

namespace narvo::core {

std::filesystem::path data_dir();

}  // namespace narvo::core
