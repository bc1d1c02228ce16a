// The password prompt of the real executable on a pseudo-terminal: echo is off while the
// password is typed, and the terminal's settings come back afterwards in every case:
// a right or wrong password, end of input, and a signal that ends the process during the
// prompt.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

// narvo-node on a fresh pseudo-terminal as its controlling terminal and standard streams.
// The test keeps the terminal's slave side open, so its settings can be read before and
// after the process.
class OnTerminal {
 public:
  // `ignored`: signals the process starts with ignored (as under nohup).
  OnTerminal(const std::vector<std::string>& args, const Env& env, const std::vector<int>& ignored = {}) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) std::abort();
    struct termios t {};
    ::tcgetattr(slave_, &t);
    t.c_lflag |= ECHO;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHONL);
    ::tcsetattr(slave_, TCSANOW, &t);
    initial_ = t;

    std::vector<std::string> envs = make_env(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {node_exe()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      ::close(slave_);
      for (int sig : ignored) ::signal(sig, SIG_IGN);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  pid_t pid() const { return pid_; }
  const struct termios& initial() const { return initial_; }
  struct termios settings() const {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return t;
  }
  bool echo() const { return (settings().c_lflag & ECHO) != 0; }
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  void type(const std::string& keys) { write_all(master_, keys); }
  // Sends `signal` with kill, or types `keys` (that make the terminal send it) when given.
  void send(int signal, const std::string& keys) {
    if (keys.empty()) {
      ::kill(pid_, signal);
    } else {
      type(keys);
    }
  }

  // Reads what the process shows until `text` appears (true) or time runs out.
  bool read_until(const std::string& text, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      read_some(50);
    }
    return true;
  }

  // Waits until echo is off (true) or time runs out.
  bool wait_echo_off() {
    return eventually([&] { return !echo(); });
  }

  // Waits for the end of the process, reading what it shows; the wait status.
  int wait_exit() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      read_some(20);
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
    }
    pid_ = -1;
    while (read_some(20)) {
    }
    return status;
  }

  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
    char buf[1024];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  struct termios initial_ {};
  std::string screen_;
};

bool same_local_modes(const struct termios& a, const struct termios& b) { return a.c_lflag == b.c_lflag; }

struct TypedCase {
  const char* name;
  std::string keys;
  int status;
  std::string shown;  // must appear on the terminal after the prompt
};

TEST(ExePrompt, EchoIsOffWhileTypingAndRestoredAfter) {
  const std::string pw = kFixturePassword;
  const TypedCase cases[] = {
      {"right password", pw + "\n", 0, "Starting narvo daemon..."},
      {"typed spaces are part of it", " " + pw + " \n", 1, "Error: Invalid password"},
      {"wrong password", "secret\n", 1, "Error: Invalid password"},
      {"a line killed with Ctrl-U", "wrong\x15" + pw + "\n", 0, "Starting narvo daemon..."},
      {"carriage return", pw + "\r", 0, "Starting narvo daemon..."},
      {"end of input before a line feed", "partial\x04\x04", 1, "Error: unexpected end of file"},
      {"end of input at once", "\x04", 1, "Error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    TempDir home;
    prepare_node(home.path());
    OnTerminal term({"start"}, {{"NARVO_HOME", home.path().string()}});
    ASSERT_TRUE(term.read_until("Password: ")) << c.name << ": " << term.screen();
    ASSERT_TRUE(term.wait_echo_off()) << c.name;
    EXPECT_TRUE(term.settings().c_lflag & ECHONL) << c.name;
    term.type(c.keys);
    // A daemon that got in serves until it is told to stop.
    if (c.status == 0 && term.read_until(narvo::test::kServing)) ::kill(term.pid(), SIGTERM);
    const int status = term.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": " << term.screen();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name << ": " << term.screen();
    const std::string after = term.screen().substr(term.screen().find("Password: ") + 10);
    EXPECT_NE(after.find(c.shown), std::string::npos) << c.name << ": " << term.screen();
    // The prompt's line has ended before anything else is shown, also when the input ended
    // without a line feed.
    EXPECT_TRUE(after.starts_with("\r\n")) << c.name << ": " << term.screen();
    EXPECT_EQ(after.find("narvo test"), std::string::npos) << c.name << ": the password was echoed";
    EXPECT_TRUE(same_local_modes(term.settings(), term.initial())) << c.name;
  }
}

// A password with spaces inside, prepared by the preparing tool, is typed at the prompt
// as it is.
TEST(ExePrompt, APreparedPasswordWithSpacesIsTypedAsItIs) {
  const std::string password = "two  spaces and one";
  TempDir home;
  std::filesystem::copy_file(fixtures() / "config.json", home / "config.json");
  const Outcome made = make_key_file(home / "keyfile", password + "\n");
  ASSERT_EQ(made.status, 0) << made.err;

  OnTerminal term({"start"}, {{"NARVO_HOME", home.path().string()}});
  ASSERT_TRUE(term.read_until("Password: ")) << term.screen();
  ASSERT_TRUE(term.wait_echo_off());
  term.type(password + "\n");
  ASSERT_TRUE(term.read_until(narvo::test::kServing)) << term.screen();
  ::kill(term.pid(), SIGTERM);
  const int status = term.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << term.screen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << term.screen();
}

TEST(ExePrompt, ASignalDuringThePromptRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::string keys;  // typed, or empty to send `signal` with kill
    int signal;
  };
  const Case cases[] = {
      {"Ctrl-C", "half typed\x03", SIGINT},
      {"SIGTERM", "", SIGTERM},
      {"SIGHUP", "", SIGHUP},
      {"SIGUSR1", "", SIGUSR1},
      {"SIGUSR2", "", SIGUSR2},
      {"SIGALRM", "", SIGALRM},
      {"SIGVTALRM", "", SIGVTALRM},
      {"SIGPROF", "", SIGPROF},
      {"a real-time signal", "", SIGRTMIN + 3},
  };
  for (const auto& c : cases) {
    TempDir home;
    prepare_node(home.path());
    OnTerminal term({"start"}, {{"NARVO_HOME", home.path().string()}});
    ASSERT_TRUE(term.read_until("Password: ")) << c.name;
    ASSERT_TRUE(term.wait_echo_off()) << c.name;
    term.send(c.signal, c.keys);
    const int status = term.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": " << term.screen();
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    EXPECT_TRUE(term.echo()) << c.name << ": echo left off";
    EXPECT_TRUE(same_local_modes(term.settings(), term.initial())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.pid"));
  }
}

// Started with a signal ignored (nohup, a service manager): the prompt keeps it ignored, so
// the signal does not end the process; the password typed afterwards is still read.
TEST(ExePrompt, ASignalIgnoredAtStartStaysIgnoredDuringThePrompt) {
  struct Case {
    const char* name;
    int signal;
    std::string keys;  // typed to send the signal, or empty to send it with kill
  };
  const Case cases[] = {
      {"SIGHUP under nohup", SIGHUP, ""},
      {"Ctrl-C with SIGINT ignored", SIGINT, "\x03"},
      {"SIGUSR1", SIGUSR1, ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    prepare_node(home.path());
    OnTerminal term({"start"}, {{"NARVO_HOME", home.path().string()}}, {c.signal});
    ASSERT_TRUE(term.read_until("Password: ")) << c.name;
    ASSERT_TRUE(term.wait_echo_off()) << c.name;
    term.send(c.signal, c.keys);
    ::usleep(200'000);
    ASSERT_TRUE(term.running()) << c.name << ": " << term.screen();
    EXPECT_FALSE(term.echo()) << c.name << ": still prompting";
    term.type("secret\n");
    const int status = term.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": " << term.screen();
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
    EXPECT_NE(term.screen().find("Error: Invalid password"), std::string::npos) << c.name << ": " << term.screen();
    EXPECT_TRUE(same_local_modes(term.settings(), term.initial())) << c.name;
  }
}

TEST(ExePrompt, NoPromptWhenTheNodeIsNotInitialisedOrADaemonRuns) {
  TempDir home;
  OnTerminal term({"start"}, {{"NARVO_HOME", home.path().string()}});
  const int status = term.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(term.screen().find("Error: Not initialized. Run 'narvo init' first."), std::string::npos) << term.screen();
  EXPECT_EQ(term.screen().find("Password"), std::string::npos) << term.screen();
  EXPECT_TRUE(term.echo());
}

}  // namespace
