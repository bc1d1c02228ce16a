// `start` of the real executable with a piped password: the checks before the password,
// the password's reading, the key file's load and unlock, the configuration, and where
// the data directory is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "node/tests/support/process.h"
#include "tests/support/sparse_file.h"

namespace {

using namespace narvo::test;

// The fixture password as a piped line. The daemon reads only the first line of its input, so the
// line feed ends the password and is not part of it.
const std::string kRight = std::string(kFixturePassword) + "\n";
// Logged only once the password is proven and before the configuration is read. Whether it appears
// tells a failure at the key file apart from one at the configuration.
const std::string kStarting = "narvo_node: Starting narvo daemon...";
// The report of a start in the data directory `dir` that holds no config.json.
std::string not_initialized(const std::filesystem::path& dir) {
  // The whole of standard error, cause chain included. For example, a `dir` of /tmp/x gives a last
  // line that names "/tmp/x/config.json".
  return "Error: Not initialized. Run 'narvo init' first.\n\nCaused by:\n    looking for the configuration \"" +
         (dir / "config.json").string() + "\"\n";
}

// Points the executable's data directory at this temporary directory.
Env home_env(const TempDir& home) { return {{"NARVO_HOME", home.path().string()}}; }

// Only standard output is searched, because the daemon's log lines are written there and its
// errors go to standard error.
bool logged(const Outcome& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// Toggles the lowest bit of the byte at `at`, so 0x41 becomes 0x40. `at` must be less than the
// file's size.
void flip_byte(const std::filesystem::path& p, std::size_t at) {
  std::string bytes = read_file(p);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  write_file(p, bytes);
}

// `text` with every "$HOME" replaced by the data directory's path.
std::string in_home(std::string text, const TempDir& home) {
  // Searches from the start after each replacement. 5 is the length of "$HOME".
  for (std::size_t at; (at = text.find("$HOME")) != std::string::npos;) text.replace(at, 5, home.path().string());
  return text;
}

// One row of the start table. `setup` changes a freshly prepared node, and `input` is piped to the
// executable's standard input.
struct Case {
  const char* name;
  std::function<void(const TempDir&)> setup;
  std::string input;
  int status;
  std::string err;  // the whole of standard error, "$HOME" standing for the data directory
  bool starting;    // "Starting narvo daemon..." logged
};

// Each case gets its own prepared data directory. All cases run together, and only then is each
// outcome checked against its row.
TEST(ExeStart, PasswordKeyFileAndConfiguration) {
  const auto none = [](const TempDir&) {};
  // Keeps only the first `size` bytes of the prepared 92-byte key file.
  const auto keyfile = [](std::size_t size) {
    return [size](const TempDir& h) { write_file(h / "keyfile", read_file(h / "keyfile").substr(0, size)); };
  };
  // Replaces config.json with `text` exactly as given.
  const auto config = [](std::string text) { return [text](const TempDir& h) { write_file(h / "config.json", text); }; };
  // Puts a named pipe in place of the file. Reading a pipe with no writer would wait, so the
  // expected message shows that it is refused as not a regular file.
  const auto fifo = [](const char* name) {
    return [name](const TempDir& h) {
      std::filesystem::remove(h / name);
      // An ASSERT here returns only from this lambda. The case still runs and then fails on its
      // expected message.
      ASSERT_EQ(::mkfifo((h / name).c_str(), 0600), 0);
    };
  };
  const std::string config_missing_field =
      "Serialization error: missing field `network_id` at line 1 column 2";
  // Key file errors carry a single unnumbered cause that names the file.
  const std::string key_file = "\n\nCaused by:\n    reading the key file \"$HOME/keyfile\"\n";
  // Configuration errors carry a numbered chain, and this is its last entry.
  const std::string config_file = "    1: reading the configuration \"$HOME/config.json\"\n";
  // Ends of the input are trimmed: spaces, tab and carriage return. Spaces inside the password
  // count. Key files of 43 bytes or of 1 GiB fail as bad format, while 44, 91 and 93 bytes fail as
  // a wrong password. Offsets 0, 40, 60 and 91 fall in the salt, the nonce, the ciphertext and the
  // tag. Configuration failures come after the password, so `starting` is true for them. An array
  // of three values is accepted as a configuration.
  const Case cases[] = {
      {"right password", none, kRight, 0, "", true},
      {"piped spaces are trimmed", none, " \t" + std::string(kFixturePassword) + "  \r\n", 0, "", true},
      {"no line feed", none, kFixturePassword, 0, "", true},
      {"only the first line counts", none, kRight + "more\n", 0, "", true},
      {"wrong password", none, "narvo test passwore\n", 1, "Error: Invalid password\n", false},
      {"spaces inside count", none, "narvo  test password\n", 1, "Error: Invalid password\n", false},
      {"empty input", none, "", 1, "Error: Invalid password\n", false},
      {"not UTF-8", none, "narvo\xff\n", 1, "Error: stream did not contain valid UTF-8\n", false},
      {"no key file", [](const TempDir& h) { std::filesystem::remove(h / "keyfile"); }, kRight, 1,
       "Error: No such file or directory (os error 2)" + key_file, false},
      {"key file is a directory",
       [](const TempDir& h) {
         // The file is removed first, because create_directory would not replace it.
         std::filesystem::remove(h / "keyfile");
         std::filesystem::create_directory(h / "keyfile");
       },
       kRight, 1, "Error: Is a directory (os error 21)" + key_file, false},
      {"key file is a FIFO", fifo("keyfile"), kRight, 1, "Error: a FIFO, not a regular file" + key_file, false},
      {"key file of 1 GiB, sparse",
       [](const TempDir& h) { ASSERT_TRUE(narvo::test::make_sparse_file(h / "keyfile", 1ull << 30)); }, kRight, 1,
       "Error: Crypto error: Invalid keyfile format" + key_file, false},
      {"key file of 43 bytes", keyfile(43), kRight, 1, "Error: Crypto error: Invalid keyfile format" + key_file, false},
      {"key file of 44 bytes", keyfile(44), kRight, 1, "Error: Invalid password\n", false},
      {"key file of 91 bytes", keyfile(91), kRight, 1, "Error: Invalid password\n", false},
      {"salt changed", [](const TempDir& h) { flip_byte(h / "keyfile", 0); }, kRight, 1, "Error: Invalid password\n", false},
      {"nonce changed", [](const TempDir& h) { flip_byte(h / "keyfile", 40); }, kRight, 1, "Error: Invalid password\n", false},
      {"ciphertext changed", [](const TempDir& h) { flip_byte(h / "keyfile", 60); }, kRight, 1, "Error: Invalid password\n", false},
      {"tag changed", [](const TempDir& h) { flip_byte(h / "keyfile", 91); }, kRight, 1, "Error: Invalid password\n", false},
      {"key file with a byte more", [](const TempDir& h) { write_file(h / "keyfile", read_file(h / "keyfile") + "x"); },
       kRight, 1, "Error: Invalid password\n", false},
      {"configuration without its fields", config("{}"), kRight, 1,
       "Error: " + config_missing_field + "\n\nCaused by:\n    0: missing field `network_id` at line 1 column 2\n" +
           config_file,
       true},
      {"configuration that is a directory",
       [](const TempDir& h) {
         // The same replacement for the configuration: remove the file, then create a directory of
         // that name.
         std::filesystem::remove(h / "config.json");
         std::filesystem::create_directory(h / "config.json");
       },
       kRight, 1,
       "Error: IO error: Is a directory (os error 21)\n\nCaused by:\n    0: Is a directory (os error 21)\n" +
           config_file,
       true},
      {"configuration is a FIFO", fifo("config.json"), kRight, 1,
       "Error: IO error: a FIFO, not a regular file\n\nCaused by:\n    0: a FIFO, not a regular file\n" + config_file,
       true},
      {"configuration links to /dev/zero",
       [](const TempDir& h) {
         // A link to a device that never ends. The expected message shows that the type of the
         // link's target is checked, so the device is not read.
         std::filesystem::remove(h / "config.json");
         std::filesystem::create_symlink("/dev/zero", h / "config.json");
       },
       kRight, 1,
       "Error: IO error: a character device, not a regular file\n\nCaused by:\n"
       "    0: a character device, not a regular file\n" +
           config_file,
       true},
      {"configuration of 2 MiB",
       [](const TempDir& h) { ASSERT_TRUE(narvo::test::make_sparse_file(h / "config.json", 2 << 20, "{")); }, kRight, 1,
       "Error: IO error: file too large (more than 1 MiB)\n\nCaused by:\n    0: file too large (more than 1 MiB)\n" +
           config_file,
       true},
      {"configuration as an array", config("[\"n\",\"a\",\"b\"]\n"), kRight, 0, "", true},
  };
  // Each TempDir is held through a pointer so that it stays alive at a fixed address until every
  // check below has used its path.
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<Job> jobs;
  for (const auto& c : cases) {
    homes.push_back(std::make_unique<TempDir>());
    prepare_node(homes.back()->path());
    c.setup(*homes.back());
    jobs.push_back({{"start"}, home_env(*homes.back()), c.input});
  }
  // The checks pair runs[i] with cases[i], so they rely on outcomes coming back in the order of
  // the jobs.
  const std::vector<Outcome> runs = run_nodes(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TempDir& home = *homes[i];
    const Outcome& r = runs[i];
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, in_home(c.err, home)) << c.name;
    EXPECT_EQ(logged(r, kStarting), c.starting) << c.name << "\n" << r.out;
    if (c.status == 0) {
      EXPECT_TRUE(logged(r, "narvo_node: Daemon stopped")) << c.name << "\n" << r.out;
    }
    if (!c.starting) {
      EXPECT_EQ(r.out, "") << c.name;  // nothing logged before the password is proven
    }
    // Holds both when the start failed and when the daemon ran and stopped.
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.pid")) << c.name;
  }
}

// Standard input from /dev/null and a closed standard input both give no input. Like empty piped
// input, that is read as the empty password.
TEST(ExeStart, StandardInputFromDevNullOrClosedIsAnEmptyPassword) {
  for (const Stdin mode : {Stdin::DevNull, Stdin::Closed}) {
    TempDir home;
    prepare_node(home.path());
    Spawned p = spawn(node_exe(), {"start"}, home_env(home), mode);
    const Outcome r = wait_for(p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Invalid password\n");
  }
  // A key file made for the empty password unlocks with it.
  TempDir home;
  std::filesystem::copy_file(fixtures() / "config.json", home / "config.json");
  // A lone line feed is read as the empty password, so this key file is made for that password.
  ASSERT_EQ(make_key_file(home / "keyfile", "\n").status, 0);
  Spawned p = spawn(node_exe(), {"start"}, home_env(home), Stdin::DevNull);
  const Outcome r = wait_for(p, kPatience, kServing);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Each block checks a condition that is settled before any password is read.
TEST(ExeStart, ChecksComeBeforeThePassword) {
  {
    // Not initialised: no password is read (the input stays unread), nothing is written.
    TempDir home;
    // Only a key file is present, with no config.json.
    std::filesystem::copy_file(fixtures() / "keyfile", home / "keyfile");
    const Outcome r = run_node({"start"}, home_env(home), kRight);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_initialized(home.path()));
    EXPECT_EQ(r.out, "");
    // Nothing was created, and no PID file in particular.
    EXPECT_EQ(listing(home.path()), std::vector<std::string>{"keyfile"});
  }
  {
    // A running daemon: refused with its PID, the PID file untouched.
    FakeDaemon daemon;
    TempDir home;
    prepare_node(home.path());
    // White space around the PID is still read as that PID. The file is then compared byte for
    // byte to show it was not rewritten.
    const std::string pid = "  " + std::to_string(daemon.pid()) + "\n";
    write_file(home / "daemon.pid", pid);
    const Outcome r = run_node({"start"}, home_env(home), kRight);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Daemon is already running (PID: " + std::to_string(daemon.pid()) + ")\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(home / "daemon.pid"), pid);
  }
  {
    // A stale PID file (another program's live process) does not stop the start.
    OtherProcess other;
    TempDir home;
    prepare_node(home.path());
    // The PID of a live process that is not the daemon counts as stale. It is neither a reason to
    // refuse nor a process to stop.
    write_file(home / "daemon.pid", std::to_string(other.pid()));
    const Outcome r = run_node({"start"}, home_env(home), kRight);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(logged(r, kStarting));
    EXPECT_TRUE(other.alive());
  }
}

// Runs `start` without the file permission checks' override that root has, so that modes
// count for it as they count for any user.
Outcome start_without_override(const Env& env, const std::string& input) {
  std::vector<std::string> args = {"start"};
  std::string exe = node_exe();
  // Root would pass every permission check. Dropping these two capabilities from the bounding set
  // before setpriv runs the node makes modes such as none deny root as well.
  if (::geteuid() == 0) {
    args = {"--bounding-set", "-dac_override,-dac_read_search", node_exe(), "start"};
    exe = "/usr/bin/setpriv";
  }
  Spawned p = spawn(exe, args, env);
  // Closing the write end gives the executable end of file after the input. Setting -1 records
  // that the descriptor is already closed.
  write_all(p.in, input);
  ::close(p.in);
  p.in = -1;
  return wait_for(p);
}

// "Not initialized" is only for a config.json that is absent; every other way of not
// finding or reading it says what it is, and each names the file.
TEST(ExeStart, OnlyAnAbsentConfigurationIsNotInitialized) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> setup;  // gives the data directory
    std::string err;  // "$HOME" stands for the temporary directory
  };
  // Makes the subdirectory `sub`, prepares a node in it and gives its path.
  const auto node_in = [](const char* sub) {
    return [sub](const TempDir& t) {
      std::filesystem::create_directory(t / sub);
      prepare_node(t / sub);
      return t / sub;
    };
  };
  const std::string looking = "\n\nCaused by:\n    looking for the configuration \"$HOME/node/config.json\"\n";
  const Case cases[] = {
      {"no data directory", [](const TempDir& t) { return t / "node"; },
       "Error: Not initialized. Run 'narvo init' first." + looking},
      {"a data directory that is a file",
       [](const TempDir& t) {
         // A file where the directory should be makes the lookup of config.json fail with ENOTDIR,
         // not as "not initialized".
         write_file(t / "node", "");
         return t / "node";
       },
       "Error: Not a directory (os error 20)" + looking},
      {"a data directory that cannot be searched",
       [&](const TempDir& t) {
         const auto dir = node_in("node")(t);
         // A directory that cannot be searched hides whether config.json exists, so the error is
         // EACCES rather than "not found".
         std::filesystem::permissions(dir, std::filesystem::perms::none);
         return dir;
       },
       "Error: Permission denied (os error 13)" + looking},
      {"config.json a link to nothing",
       [&](const TempDir& t) {
         const auto dir = node_in("node")(t);
         std::filesystem::remove(dir / "config.json");
         // The link itself exists, so the error names the link being followed instead of reporting
         // a missing configuration.
         std::filesystem::create_symlink(t / "gone", dir / "config.json");
         return dir;
       },
       "Error: No such file or directory (os error 2)\n\nCaused by:\n"
       "    following the symbolic link \"$HOME/node/config.json\"\n"},
      // Found, so the password is proven first; then its read fails.
      {"config.json that cannot be read",
       [&](const TempDir& t) {
         const auto dir = node_in("node")(t);
         std::filesystem::permissions(dir / "config.json", std::filesystem::perms::none);
         return dir;
       },
       "Error: IO error: Permission denied (os error 13)\n\nCaused by:\n    0: Permission denied (os error 13)\n"
       "    1: reading the configuration \"$HOME/node/config.json\"\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::filesystem::path dir = c.setup(tmp);
    const Outcome r = start_without_override({{"NARVO_HOME", dir.string()}}, kRight);
    // Owner permissions are restored so the temporary directory can be removed. The error_code
    // form does not throw when the path is absent, as in the first case.
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, in_home(c.err, tmp)) << c.name;
    EXPECT_EQ(r.out.find("Daemon started"), std::string::npos) << c.name << "\n" << r.out;
  }
}

// The PID file is written only as a regular file: a link in its place is refused and what
// it points to is left as it was; a directory or a FIFO is refused too, at once.
TEST(ExeStart, ThePidFileIsWrittenOnlyAsARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string err;
  };
  const std::string writing = "\n\nCaused by:\n    writing the PID file \"$HOME/daemon.pid\"\n";
  // Each case puts something other than a regular file at daemon.pid before start.
  const Case cases[] = {
      {"a link to a file", [](const TempDir& h) { std::filesystem::create_symlink(h / "precious", h / "daemon.pid"); },
       "Error: a symbolic link, not followed" + writing},
      {"a link to nothing", [](const TempDir& h) { std::filesystem::create_symlink(h / "none", h / "daemon.pid"); },
       "Error: a symbolic link, not followed" + writing},
      {"a directory", [](const TempDir& h) { std::filesystem::create_directory(h / "daemon.pid"); },
       "Error: Is a directory (os error 21)" + writing},
      {"a FIFO", [](const TempDir& h) { ASSERT_EQ(::mkfifo((h / "daemon.pid").c_str(), 0600), 0); },
       "Error: a FIFO, not a regular file" + writing},
  };
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<Job> jobs;
  for (const auto& c : cases) {
    homes.push_back(std::make_unique<TempDir>());
    prepare_node(homes.back()->path());
    // The file a link may point to. Its content must stay "kept".
    write_file(*homes.back() / "precious", "kept");
    c.setup(*homes.back());
    jobs.push_back({{"start"}, home_env(*homes.back()), kRight});
  }
  const std::vector<Outcome> runs = run_nodes(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& r = runs[i];
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, in_home(c.err, *homes[i])) << c.name;
    // The PID file is written only after the password is proven, so the start line is logged every
    // time.
    EXPECT_TRUE(logged(r, kStarting)) << c.name;
    EXPECT_FALSE(logged(r, "Daemon started")) << c.name;
    EXPECT_EQ(read_file(*homes[i] / "precious"), "kept") << c.name;
    // Nothing may be created through the link to a missing file.
    EXPECT_FALSE(std::filesystem::exists(*homes[i] / "none")) << c.name;
  }
}

TEST(ExeStart, DataDirectoryResolution) {
  {
    // NARVO_HOME empty: the working directory.
    TempDir cwd;
    prepare_node(cwd.path());
    // An empty NARVO_HOME makes the working directory the data directory. The fourth argument sets
    // the working directory.
    const Outcome r = run_node({"start"}, {{"NARVO_HOME", ""}}, kRight, cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    // NARVO_HOME unset: .narvo in HOME.
    TempDir home;
    std::filesystem::create_directory(home / ".narvo");
    prepare_node(home / ".narvo");
    // std::nullopt removes NARVO_HOME from the environment, so the data directory is HOME's
    // .narvo.
    const Outcome r = run_node({"start"}, {{"NARVO_HOME", std::nullopt}, {"HOME", home.path().string()}}, kRight);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    // NARVO_HOME not UTF-8 is ignored: HOME decides (and has no node there).
    TempDir home, other;
    prepare_node(other.path());
    // The leading byte 0xff makes the value invalid UTF-8. It is ignored, and the error names
    // HOME's .narvo, which holds no node.
    const Outcome r = run_node({"start"}, {{"NARVO_HOME", "\xff" + other.path().string()}, {"HOME", home.path().string()}},
                               kRight);
    EXPECT_EQ(r.err, not_initialized(home / ".narvo"));
  }
}

}  // namespace
