// `start` of the real executable with a piped password: the checks before the password,
// the password's reading, the key file's load and unlock, the configuration, and where
// the data directory is.
#include <gtest/gtest.h>

#include <functional>

#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

const std::string kRight = std::string(kFixturePassword) + "\n";
const std::string kStarting = "narvo_node: Starting narvo daemon...";

Env home_env(const TempDir& home) { return {{"NARVO_HOME", home.path().string()}}; }

bool logged(const Outcome& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

void flip_byte(const std::filesystem::path& p, std::size_t at) {
  std::string bytes = read_file(p);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  write_file(p, bytes);
}

struct Case {
  const char* name;
  std::function<void(const TempDir&)> setup;
  std::string input;
  int status;
  std::string err;  // the whole of standard error
  bool starting;    // "Starting narvo daemon..." logged
};

TEST(ExeStart, PasswordKeyFileAndConfiguration) {
  const auto none = [](const TempDir&) {};
  const auto keyfile = [](std::size_t size) {
    return [size](const TempDir& h) { write_file(h / "keyfile", read_file(h / "keyfile").substr(0, size)); };
  };
  const auto config = [](std::string text) { return [text](const TempDir& h) { write_file(h / "config.json", text); }; };
  const std::string config_missing_field =
      "Serialization error: missing field `network_id` at line 1 column 2";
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
       "Error: No such file or directory (os error 2)\n", false},
      {"key file is a directory",
       [](const TempDir& h) {
         std::filesystem::remove(h / "keyfile");
         std::filesystem::create_directory(h / "keyfile");
       },
       kRight, 1, "Error: Is a directory (os error 21)\n", false},
      {"key file of 43 bytes", keyfile(43), kRight, 1, "Error: Crypto error: Invalid keyfile format\n", false},
      {"key file of 44 bytes", keyfile(44), kRight, 1, "Error: Invalid password\n", false},
      {"key file of 91 bytes", keyfile(91), kRight, 1, "Error: Invalid password\n", false},
      {"salt changed", [](const TempDir& h) { flip_byte(h / "keyfile", 0); }, kRight, 1, "Error: Invalid password\n", false},
      {"nonce changed", [](const TempDir& h) { flip_byte(h / "keyfile", 40); }, kRight, 1, "Error: Invalid password\n", false},
      {"ciphertext changed", [](const TempDir& h) { flip_byte(h / "keyfile", 60); }, kRight, 1, "Error: Invalid password\n", false},
      {"tag changed", [](const TempDir& h) { flip_byte(h / "keyfile", 91); }, kRight, 1, "Error: Invalid password\n", false},
      {"key file with a byte more", [](const TempDir& h) { write_file(h / "keyfile", read_file(h / "keyfile") + "x"); },
       kRight, 1, "Error: Invalid password\n", false},
      {"configuration without its fields", config("{}"), kRight, 1,
       "Error: " + config_missing_field + "\n\nCaused by:\n    missing field `network_id` at line 1 column 2\n", true},
      {"configuration that is a directory",
       [](const TempDir& h) {
         std::filesystem::remove(h / "config.json");
         std::filesystem::create_directory(h / "config.json");
       },
       kRight, 1, "Error: IO error: Is a directory (os error 21)\n\nCaused by:\n    Is a directory (os error 21)\n", true},
      {"configuration as an array", config("[\"n\",\"a\",\"b\"]\n"), kRight, 0, "", true},
  };
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<Job> jobs;
  for (const auto& c : cases) {
    homes.push_back(std::make_unique<TempDir>());
    prepare_node(homes.back()->path());
    c.setup(*homes.back());
    jobs.push_back({{"start"}, home_env(*homes.back()), c.input});
  }
  const std::vector<Outcome> runs = run_nodes(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TempDir& home = *homes[i];
    const Outcome& r = runs[i];
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(logged(r, kStarting), c.starting) << c.name << "\n" << r.out;
    if (c.status == 0) {
      EXPECT_TRUE(logged(r, "narvo_node: Daemon stopped")) << c.name << "\n" << r.out;
    }
    if (!c.starting) {
      EXPECT_EQ(r.out, "") << c.name;  // nothing logged before the password is proven
    }
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.pid")) << c.name;
  }
}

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
  Spawned mk = spawn(NARVO_MAKE_KEYFILE_EXE, {(home / "keyfile").string()}, {});
  write_all(mk.in, "\n");
  ::close(mk.in);
  mk.in = -1;
  ASSERT_EQ(wait_for(mk).status, 0);
  Spawned p = spawn(node_exe(), {"start"}, home_env(home), Stdin::DevNull);
  const Outcome r = wait_for(p, kPatience, kServing);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ExeStart, ChecksComeBeforeThePassword) {
  {
    // Not initialised: no password is read (the input stays unread), nothing is written.
    TempDir home;
    std::filesystem::copy_file(fixtures() / "keyfile", home / "keyfile");
    const Outcome r = run_node({"start"}, home_env(home), kRight);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Not initialized. Run 'narvo init' first.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(home.path()), std::vector<std::string>{"keyfile"});
  }
  {
    // A running daemon: refused with its PID, the PID file untouched.
    FakeDaemon daemon;
    TempDir home;
    prepare_node(home.path());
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
    write_file(home / "daemon.pid", std::to_string(other.pid()));
    const Outcome r = run_node({"start"}, home_env(home), kRight);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(logged(r, kStarting));
    EXPECT_TRUE(other.alive());
  }
}

TEST(ExeStart, DataDirectoryResolution) {
  {
    // NARVO_HOME empty: the working directory.
    TempDir cwd;
    prepare_node(cwd.path());
    const Outcome r = run_node({"start"}, {{"NARVO_HOME", ""}}, kRight, cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    // NARVO_HOME unset: .narvo in HOME.
    TempDir home;
    std::filesystem::create_directory(home / ".narvo");
    prepare_node(home / ".narvo");
    const Outcome r = run_node({"start"}, {{"NARVO_HOME", std::nullopt}, {"HOME", home.path().string()}}, kRight);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    // NARVO_HOME not UTF-8 is ignored: HOME decides (and has no node there).
    TempDir home, other;
    prepare_node(other.path());
    const Outcome r = run_node({"start"}, {{"NARVO_HOME", "\xff" + other.path().string()}, {"HOME", home.path().string()}},
                               kRight);
    EXPECT_EQ(r.err, "Error: Not initialized. Run 'narvo init' first.\n");
  }
}

}  // namespace
