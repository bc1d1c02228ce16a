/*
 * Tests the database configuration. It covers Config's defaults, debug text, copy-on-write sharing
 * and validation order, and how the cache capacity is capped from the memory figures a
 * SysLimitSources reports. It also covers run_open_checks: on first open it creates the blobs
 * directory and a conf file of text lines followed by a little-endian CRC-32; on later opens it
 * parses that file, refuses settings that would change the format, and rewrites the file when it
 * cannot be used. Further tests count fsyncs through injected FileIo layers, keep the file layers
 * of two open databases apart, and exercise the shared GlobalErrorSlot, RunningConfig blob paths
 * and the removal of temporary directories once their last copy goes. The ConfigDir fixture gives
 * each test a fresh index.db path under a temporary root.
 */
#include "engine/src/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "engine/src/crc32.h"
#include "engine/src/db.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/tests/support/log_capture.h"
#include "engine/tests/support/tree_writer.h"
#include "tests/support/sparse_file.h"
#include "tests/support/temp_dir.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using log::Level;

// The conf text a first open writes for default settings; tests compare whole files against
// kDefaultConf, so changing this text changes the CRC bytes appended below.
constexpr std::string_view kDefaultText =
    "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";
// The 62 bytes of `conf` with the defaults: the text, then CRC-32 0xc1511976 little-endian.
const std::string kDefaultConf = std::string(kDefaultText) + "\x76\x19\x51\xc1";

// Copies the characters as bytes, so crc32 sees exactly the text that ends up in the file.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// conf bytes: `text`, then its CRC-32 little-endian (or `crc` when given).
std::string conf_bytes(std::string_view text, std::optional<std::uint32_t> crc = std::nullopt) {
  // Without crc, the checksum is computed over text; bytes are appended low first, so 0x12345678
  // appends 0x78, 0x56, 0x34, 0x12.
  std::uint32_t c = crc.value_or(crc32(bytes_of(text)));
  std::string out(text);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(c >> (8 * i)));
  return out;
}

// No cgroup file, no address-space limit, 64 GiB of memory: the cache stays as configured.
SysLimitSources roomy_host() {
  // Tests model other hosts by replacing single members: 131072 physical pages with the last
  // source's 4096 gives 512 MiB.
  return SysLimitSources{[]() -> std::optional<std::string> { return std::nullopt; },
                         []() -> std::optional<std::uint64_t> { return UINT64_MAX; },
                         []() -> std::optional<std::uint64_t> { return 16ull << 20; },
                         []() -> std::optional<std::uint64_t> { return 4096; }};
}

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // dir_ is not created here, so the first open check has to create index.db itself.
    dir_ = root_ / "index.db";
  }

  Config config() const {
    Config c;
    c.path(dir_);
    return c;
  }
  // Always passes roomy_host, so no fixture test depends on the real host's memory.
  Result<void> open_checks(Config c) { return c.run_open_checks(roomy_host()); }
  fs::path conf() const { return dir_ / "conf"; }
  void put_conf(std::string_view content) {
    // Creates blobs as well, so the conf content is the only thing that differs from a normal
    // database directory.
    fs::create_directories(dir_ / "blobs");
    write_file(conf(), content);
  }
  std::string unsupported_text(Result<void> r) {
    EXPECT_FALSE(r);
    // Returns a sentinel on success or on another error kind, so a mismatch fails the EXPECT_EQ
    // with readable text instead of calling error() on a success.
    if (r || r.error().kind() != Error::Kind::Unsupported) return "<not Unsupported>";
    return r.error().text();
  }

  narvo::test::TempDir tmp_{"vosk-config-test"};
  fs::path root_, dir_;
};

TEST(Config, DefaultsAndDebugForm) {
  Config c;
  const auto& i = c.inner();
  // 1073741824 is 1 GiB; 524288 is the segment size the default conf records.
  EXPECT_EQ(i.cache_capacity, 1073741824u);
  EXPECT_EQ(i.flush_every_ms, 500u);
  EXPECT_EQ(i.segment_size, 524288u);
  EXPECT_EQ(i.path, "default.vosk");
  EXPECT_EQ(i.mode, Mode::LowSpace);
  EXPECT_EQ(i.idgen_persist_interval, 1000000u);
  EXPECT_EQ(i.version, (std::pair<std::uint64_t, std::uint64_t>{0, 34}));
  // Every default tmp_path starts with this prefix; the next test checks that only digits follow
  // it and that each Config gets its own.
  EXPECT_EQ(i.tmp_path.string().rfind("/dev/shm/pagecache.tmp.", 0), 0u);
  EXPECT_FALSE(i.global_error->get());
  EXPECT_EQ(c.debug(),
            "Config(Inner { cache_capacity: 1073741824, flush_every_ms: Some(500), segment_size: "
            "524288, path: \"default.vosk\", create_new: false, mode: LowSpace, temporary: false, "
            "use_compression: false, idgen_persist_interval: 1000000, version: (0, 34), tmp_path: \"" +
                i.tmp_path.string() + "\", global_error: 0x0 })");
  // Unsetting flush_every_ms shows as None in the debug text.
  c.flush_every_ms(std::nullopt);
  EXPECT_NE(c.debug().find("flush_every_ms: None,"), std::string::npos);
}

TEST(Config, EveryDefaultConfigurationGetsItsOwnTemporaryPath) {
  std::set<fs::path> seen;
  for (int i = 0; i < 100; ++i) {
    Config c;
    EXPECT_TRUE(seen.insert(c->tmp_path).second);
    std::string digits = c->tmp_path.string().substr(std::string("/dev/shm/pagecache.tmp.").size());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  }
  Config t;
  t.temporary(true);
  // A temporary Config at the default path uses tmp_path, and a trailing slash still counts as the
  // default; any other path wins over tmp_path.
  EXPECT_EQ(t.get_path(), t->tmp_path);
  t.path("default.vosk/");
  EXPECT_EQ(t.get_path(), t->tmp_path);  // compared by components
  t.path("elsewhere");
  EXPECT_EQ(t.get_path(), "elsewhere");
  Config plain;
  EXPECT_EQ(plain.get_path(), "default.vosk");
}

TEST(Config, ChangesGoToAPrivateCopySharingTheErrorSlot) {
  Config a;
  // b shares a's Inner until its first setter copies it; the tmp_path and the error slot stay
  // shared after the copy.
  Config b = a;
  EXPECT_TRUE(a.shares_inner_with(b));
  b.segment_size(1 << 20);
  EXPECT_FALSE(a.shares_inner_with(b));
  EXPECT_EQ(a->segment_size, 524288u);
  EXPECT_EQ(b->segment_size, 1u << 20);
  EXPECT_EQ(a->tmp_path, b->tmp_path);
  EXPECT_EQ(a->global_error.get(), b->global_error.get());
}

TEST(Config, ValidationChecksInOrder) {
  struct Case {
    void (*set)(Config&);
    const char* text;  // nullptr: passes
  };
  // The checks run in this order: segment_size is a power of two, at least 256 and at most
  // 16777216; then compression, idgen_persist_interval and cache_capacity. 255 fails the first
  // check, 128 is a power of two but under 256, and 33554432 is over 16777216; 256 and 16777216
  // are the boundaries that pass.
  const Case cases[] = {
      {[](Config& c) { c.segment_size(0); }, "segment_size should be a power of 2"},
      {[](Config& c) { c.segment_size(255); }, "segment_size should be a power of 2"},
      {[](Config& c) { c.segment_size(128); },
       "segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
      {[](Config& c) { c.segment_size(33554432); }, "segment_size should be <= 16mb"},
      {[](Config& c) { c.segment_size(256); }, nullptr},
      {[](Config& c) { c.segment_size(16777216); }, nullptr},
      {[](Config& c) { c.use_compression(true); }, "the 'compression' feature must be enabled"},
      {[](Config& c) { c.idgen_persist_interval(0); }, "idgen_persist_interval must be above 0"},
      {[](Config& c) { c.cache_capacity(255); }, "Please configure the cache capacity to be at least 256 bytes"},
      {[](Config& c) { c.cache_capacity(256); }, nullptr},
      // The first failing check wins.
      {[](Config& c) { c.segment_size(3).use_compression(true).idgen_persist_interval(0); },
       "segment_size should be a power of 2"},
      {[](Config& c) { c.use_compression(true).idgen_persist_interval(0); },
       "the 'compression' feature must be enabled"},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.set(cfg);
    auto r = cfg.validate();
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << cfg.debug();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Each failure is Unsupported, with the failing check's text after the prefix.
      EXPECT_EQ(r.error().display(), std::string("Unsupported: ") + c.text);
    }
  }
}

TEST(Config, CacheCapacityIsCappedByTheMemoryLimit) {
  testing::LogCapture logs;
  const std::string line = "cache capacity is limited to the cgroup memory limit: 536870912 bytes";
  {
    // 512 MiB of memory, no cgroup file, no address-space limit.
    SysLimitSources small = roomy_host();
    // 131072 pages times 4096 is 536870912, half the 1 GiB default, so the capacity drops to that.
    small.physical_pages = []() -> std::optional<std::uint64_t> { return 131072; };
    Config a;
    Config b = a;
    b.limit_cache_max_memory(small);
    EXPECT_EQ(b->cache_capacity, 536870912u);
    // Capping b copies the shared Inner first, so a keeps 1 GiB.
    EXPECT_EQ(a->cache_capacity, 1073741824u);  // the shared Inner was copied first
    EXPECT_EQ(logs.count(Level::Error, "vosk::config", line), 1u);
  }
  {
    // A cgroup without a limit leaves the capacity alone, whatever the rest reports.
    SysLimitSources unlimited = roomy_host();
    // This cgroup value is expected to mean no limit, so the capacity stays even though the other
    // sources report almost nothing.
    unlimited.cgroup_limit_text = []() -> std::optional<std::string> { return "9223372036854771712\n"; };
    unlimited.address_space_soft_limit = []() -> std::optional<std::uint64_t> { return 4096; };
    unlimited.physical_pages = []() -> std::optional<std::uint64_t> { return 1; };
    Config c;
    c.limit_cache_max_memory(unlimited);
    EXPECT_EQ(c->cache_capacity, 1073741824u);
  }
  {
    Config c;
    c.limit_cache_max_memory(roomy_host());
    EXPECT_EQ(c->cache_capacity, 1073741824u);
  }
  // Still one line after all three blocks, so neither uncapped case logged it.
  EXPECT_EQ(logs.count(Level::Error, "vosk::config", line), 1u);
}

TEST_F(ConfigDir, FirstOpenCreatesBlobsAndTheDefaultConf) {
  ASSERT_TRUE(open_checks(config()));
  EXPECT_TRUE(fs::is_directory(dir_ / "blobs"));
  EXPECT_EQ(read_file(conf()), kDefaultConf);
  // 62 bytes: the 58-byte text plus 4 CRC bytes.
  EXPECT_EQ(kDefaultConf.size(), 62u);
  EXPECT_EQ(conf_bytes(kDefaultText), kDefaultConf);
  // A second open reads and accepts it, writing nothing.
  auto before = fs::last_write_time(conf());
  ASSERT_TRUE(open_checks(config()));
  // An unchanged modification time shows that the second open wrote nothing.
  EXPECT_EQ(fs::last_write_time(conf()), before);
}

TEST_F(ConfigDir, SettingsThatChangeTheFormatAreRefused) {
  ASSERT_TRUE(open_checks(config()));
  // 1 MiB segments against a conf holding 524288 are refused with a message naming the stored
  // value, and the conf is left as it was.
  EXPECT_EQ(unsupported_text(open_checks(config().segment_size(1048576))),
            "cannot change the io buffer size across restarts. please change it back to 524288");
  EXPECT_EQ(read_file(conf()), kDefaultConf);

  write_file(conf(), conf_bytes("segment_size: 524288\nuse_compression: true\nversion: 0.34\n"));
  EXPECT_EQ(unsupported_text(open_checks(config())),
            "cannot change compression values across restarts. old value of use_compression "
            "loaded from disk: true, currently set value: false.");

  // A conf recorded by version 0.33 is refused with the upgrade text.
  write_file(conf(), conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0.33\n"));
  EXPECT_EQ(unsupported_text(open_checks(config())),
            "This database was created using pagecache version 0.33, but our pagecache version "
            "is 0.34. Please perform an upgrade using the vosk::Db::export and vosk::Db::import "
            "methods.");
  // Compression is compared before the segment size.
  write_file(conf(), conf_bytes("segment_size: 1024\nuse_compression: true\nversion: 0.1\n"));
  EXPECT_NE(unsupported_text(open_checks(config())).find("use_compression"), std::string::npos);
}

TEST_F(ConfigDir, UnusableConfIsRewrittenUsableConfIsAccepted) {
  testing::LogCapture logs;
  struct Case {
    const char* name;
    std::string content;
    bool rewritten;
    const char* error_log;  // the error-level line expected, if any
  };
  // Every case must still open; rewritten ones end up as kDefaultConf, and the rest stay byte for
  // byte as written.
  const Case cases[] = {
      {"8 bytes", std::string(kDefaultText.substr(0, 8)), true, nullptr},
      {"9 bytes: the text is its first 5", std::string(kDefaultText.substr(0, 9)), true,
       "failed to parse persisted config line: segme"},
      {"CRLF line ends", conf_bytes("segment_size: 524288\r\nuse_compression: false\r\nversion: 0.34\r\n"),
       false, nullptr},
      {"a fourth line", conf_bytes(std::string(kDefaultText) + "other: 1\n"), false, nullptr},
      {"a repeated key: the later wins", conf_bytes("segment_size: 1\n" + std::string(kDefaultText)),
       false, nullptr},
      {"a third version piece", conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0.34.7\n"),
       false, nullptr},
      {"a leading plus", conf_bytes("segment_size: +524288\nuse_compression: false\nversion: 0.34\n"),
       false, nullptr},
      {"an empty line", conf_bytes("segment_size: 524288\n\nuse_compression: false\nversion: 0.34\n"),
       true, "failed to parse persisted config line: "},
      {"missing key", conf_bytes("segment_size: 524288\nversion: 0.34\n"), true,
       "failed to retrieve required configuration parameter: use_compression"},
      {"bad size", conf_bytes("segment_size: 5x\nuse_compression: false\nversion: 0.34\n"), true,
       "failed to parse segment_size value: 5x"},
      {"bad bool", conf_bytes("segment_size: 524288\nuse_compression: True\nversion: 0.34\n"), true,
       "failed to parse use_compression value: True"},
      {"version without a point", conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0\n"),
       true, "failed to parse minor version value: 0"},
      {"bad major", conf_bytes("segment_size: 524288\nuse_compression: false\nversion: x.34\n"), true,
       "failed to parse major version value from line: x.34"},
      {"bad minor", conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0.y\n"), true,
       "failed to parse minor version value from line: 0.y"},
      {"longer than the new content", conf_bytes("junk line\n" + std::string(200, 'x')), true,
       "failed to parse persisted config line: junk line"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so each expected error line is counted for that case alone.
    logs = testing::LogCapture();
    put_conf(c.content);
    ASSERT_TRUE(open_checks(config())) << c.name;
    // The 9-byte case keeps only 5 text bytes because its last 4 are taken as the CRC. CRLF line
    // ends, an unknown fourth line, a repeated key (the later value restores 524288), a third
    // version piece and a leading plus all parse, so those files are kept. The junk case, over 200
    // bytes, shows that the rewrite truncates the file down to 62 bytes.
    EXPECT_EQ(read_file(conf()), c.rewritten ? kDefaultConf : c.content) << c.name;
    if (c.error_log != nullptr) {
      EXPECT_EQ(logs.count(Level::Error, "vosk::config", c.error_log), 1u) << c.name;
    }
  }
  logs = testing::LogCapture();
  // The 8-byte file, too short to parse, logs this warning when it is replaced, rather than an
  // error line.
  put_conf(std::string(kDefaultText.substr(0, 8)));
  ASSERT_TRUE(open_checks(config()));
  EXPECT_EQ(logs.count(Level::Warn, "vosk::config", "empty/corrupt configuration file found"), 1u);
}

TEST_F(ConfigDir, WrongChecksumOnlyWarns) {
  testing::LogCapture logs;
  // The right text with a wrong CRC is accepted and kept as it is; only a warning is logged.
  put_conf(conf_bytes(kDefaultText, 0x12345678));
  ASSERT_TRUE(open_checks(config()));
  EXPECT_EQ(logs.count(Level::Warn, "vosk::config",
                       "crc for settings file \"" + conf().string() +
                           "\" failed! can't verify that config is safe"),
            1u);
  // Even with a bad CRC the stored values apply: segment_size 1024 is compared against the
  // configured value and refused.
  put_conf(conf_bytes("segment_size: 1024\nuse_compression: false\nversion: 0.34\n", 1));
  EXPECT_EQ(unsupported_text(open_checks(config())),
            "cannot change the io buffer size across restarts. please change it back to 1024");
}

TEST_F(ConfigDir, TextThatIsNotUtf8StopsTheOpen) {
  testing::LogCapture logs;
  for (std::string bad : {std::string("\xff\xfe"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")}) {
    // Each of the four byte strings is expected to stop the open with Unsupported and to log one
    // error line, giving four in all.
    put_conf(conf_bytes("segment_size: 524288\nuse_compression: " + bad + "\nversion: 0.34\n"));
    EXPECT_EQ(unsupported_text(open_checks(config())),
              "failed to open database that may have been created using a vosk version earlier "
              "than 0.29");
  }
  EXPECT_EQ(logs.count(Level::Error, "vosk::config",
                       "failed to parse persisted config as UTF-8. This changed in vosk version 0.29"),
            4u);
  // Valid multi-byte UTF-8 in an extra line is accepted.
  put_conf(conf_bytes("segment_size: 524288\nuse_compression: false\nversion: 0.34\nname: h\xc3\xa9\n"));
  EXPECT_TRUE(open_checks(config()));
}

TEST_F(ConfigDir, FileSystemFailuresAreIoErrors) {
  // A regular file where index.db should be makes creating the directories fail with an Io error.
  write_file(root_ / "index.db", "a file where the directory should be");
  auto r = open_checks(config());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io()) << r.error().debug();
}

// Counts fsyncs and fails them with `fail`, to see what the conf and blobs steps make durable.
struct SyncCountingIo : FileIo {
  int fsyncs = 0;
  int fail = 0;
  int fsync(int fd) override {
    ++fsyncs;
    if (fail != 0) {
      errno = fail;
      return -1;
    }
    return FileIo::fsync(fd);
  }
};

TEST_F(ConfigDir, ConfAndBlobsDirectoryAreMadeDurable) {
  auto io = std::make_shared<SyncCountingIo>();
  // blobs, its parent index.db, the parent of index.db, then conf and index.db again.
  ASSERT_TRUE(open_checks(config().file_io(io)));
  EXPECT_EQ(io->fsyncs, 5);

  io->fsyncs = 0;
  ASSERT_TRUE(Config::write_config(config().persisted(), dir_, io));
  EXPECT_EQ(io->fsyncs, 2);  // the file, then its directory

  // Once fsync fails, write_config returns that EIO as its error.
  io->fail = EIO;
  auto r = Config::write_config(config().persisted(), dir_, io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error(), IoError::from_os(EIO));
}

// Notes the path of every open and fails the syncs while `fail_syncs` is set.
struct PathsIo : FileIo {
  std::mutex mu;
  // The test reads this list under mu after closing the databases.
  std::vector<fs::path> opened;  // guarded by mu
  std::atomic<bool> fail_syncs{false};
  int open(const char* path, int flags, mode_t mode) override {
    {
      std::lock_guard<std::mutex> g(mu);
      opened.emplace_back(path);
    }
    return FileIo::open(path, flags, mode);
  }
  // While fail_syncs is set, both fsync and fdatasync fail with EIO.
  int fsync(int fd) override { return fail_syncs ? (errno = EIO, -1) : FileIo::fsync(fd); }
  int fdatasync(int fd) override { return fail_syncs ? (errno = EIO, -1) : FileIo::fdatasync(fd); }
};

// Two databases open side by side: each one's files go through the file layer of its own
// configuration only, so that syncs failing under one leave the other unharmed.
TEST_F(ConfigDir, EachDatabaseHasTheFileLayerOfItsOwnConfiguration) {
  const std::shared_ptr<PathsIo> io[2] = {std::make_shared<PathsIo>(), std::make_shared<PathsIo>()};
  std::optional<Db> db[2];
  for (int i = 0; i < 2; ++i) {
    // Each database lives at root_/0 or root_/1 and gets its own PathsIo.
    auto opened = config().path(root_ / std::to_string(i)).flush_every_ms(std::nullopt).file_io(io[i]).open();
    ASSERT_TRUE(opened) << opened.error().debug();
    db[i].emplace(std::move(*opened));
    ASSERT_TRUE(testing::tree_set(db[i]->default_tree, "key", "value"));
  }
  io[0]->fail_syncs = true;
  const auto flush = [](Db& d) {
    IoBufs& bufs = *d.context.pagecache->iobufs;
    // Makes everything up to the highest reserved LSN stable, which goes through that database's
    // sync calls; db[0]'s failure is expected as EIO.
    return bufs.make_stable(bufs.max_reserved_lsn(), false);
  };
  auto failed = flush(*db[0]);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io_error(), IoError::from_os(EIO));
  // db[1] still flushes, so db[0]'s failing layer is not shared with it.
  EXPECT_TRUE(flush(*db[1]));
  // Syncs work again before close_db, so closing is not affected by the injected failure.
  io[0]->fail_syncs = false;
  for (int i = 0; i < 2; ++i) {
    testing::close_db(db[i]);
    std::lock_guard<std::mutex> g(io[i]->mu);
    EXPECT_FALSE(io[i]->opened.empty());
    for (const fs::path& p : io[i]->opened) {
      if (p.lexically_normal() == root_.lexically_normal()) continue;  // synced for the new folder
      // Every other opened path must lie under that database's own numbered subdirectory.
      EXPECT_EQ(p.lexically_relative(root_).begin()->string(), std::to_string(i)) << p;
    }
  }
}

TEST(GlobalErrorSlot, FirstErrorWinsAndEveryReaderGetsAClone) {
  Config c;
  RunningConfig rc(c, Arc<File>());
  // The slot starts empty.
  EXPECT_FALSE(rc.global_error());
  rc.set_global_error(Error::io(IoError::from_os(EIO)));
  // The second set is ignored: the first error stays.
  rc.set_global_error(Error::unsupported("later"));
  for (int i = 0; i < 3; ++i) {
    auto e = rc.global_error();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->is_io());
    EXPECT_EQ(e->io_error().kind(), IoError::from_os(EIO).kind());
    EXPECT_EQ(e->io_error().raw_os_error(), std::nullopt);  // a clone carries no os code
    EXPECT_EQ(e->display(), Error::io(IoError::from_os(EIO)).display());
  }
  // The slot is shared by every copy of the configuration.
  Config copy = c;
  copy.segment_size(4096);
  // copy got its own Inner through the setter, yet still sees the error set through rc, so the
  // slot survives that copy.
  EXPECT_TRUE(copy->global_error->get());
  EXPECT_NE(c.debug().find("global_error: 0x"), std::string::npos);
  // After a reset, the slot takes a new first error.
  rc.reset_global_error();
  EXPECT_FALSE(rc.global_error());
  rc.set_global_error(Error::unsupported("after restart"));
  EXPECT_EQ(rc.global_error()->text(), "after restart");
}

TEST(GlobalErrorSlot, ConcurrentSettersAndReaders) {
  GlobalErrorSlot slot;
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      slot.set(Error::unsupported("writer " + std::to_string(t)));
      for (int i = 0; i < 100; ++i) {
        // Each thread sets before it reads, so all 100 of its reads find some error: 8 times 100
        // gives 800.
        if (auto e = slot.get()) seen.fetch_add(e->text().rfind("writer ", 0) == 0 ? 1 : 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.load(), 800);
  std::string first = slot.get()->text();
  // Whichever set won, later reads keep returning it.
  EXPECT_EQ(slot.get()->text(), first);
}

TEST(RunningConfig, BlobPathsAndDebugForm) {
  Config c;
  c.path("/data/index.db");
  RunningConfig rc(c, Arc<File>());
  EXPECT_EQ(rc.blob_path(524308), "/data/index.db/blobs/524308");
  // The LSN is written in decimal with its sign, so -3 becomes the file name -3.
  EXPECT_EQ(rc.blob_path(-3), "/data/index.db/blobs/-3");
  EXPECT_EQ(rc.debug().rfind("RunningConfig { inner: Config(Inner { ", 0), 0u);
}

TEST_F(ConfigDir, TemporaryDirectoryGoesWithTheLastCopy) {
  testing::LogCapture logs;
  {
    Config a;
    a.path(dir_).temporary(true);
    ASSERT_TRUE(open_checks(a));
    {
      Config b = a;
      // Dropping this changed copy leaves the directory in place, as the check below shows,
      // because a still holds it.
      b.cache_capacity(1024);  // a private copy of the same temporary database
    }
    EXPECT_TRUE(fs::exists(dir_ / "conf"));
  }
  // Dropping a, the last copy, removes the directory and logs the removal at debug.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(logs.count(Level::Debug, "vosk::config",
                       "removing temporary storage file \"" + dir_.string() + "\""),
            1u);
  // A symbolic link as the path is removed itself; its target stays.
  fs::create_directories(root_ / "target");
  fs::create_symlink(root_ / "target", root_ / "link");
  { Config t = Config().path(root_ / "link").temporary(true); }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_TRUE(fs::exists(root_ / "target"));
}

TEST_F(ConfigDir, ATemporaryPrivateCopyRemovesItsDirectoryWhileTheOriginalLives) {
  Config original = config();  // not temporary, and it outlives the copy
  {
    Config copy = original;
    // Only the copy's private Inner turns temporary; original keeps temporary false.
    copy.temporary(true);
    ASSERT_TRUE(open_checks(copy));
    EXPECT_TRUE(fs::exists(dir_ / "conf"));
    {
      Config again = copy;
      again.cache_capacity(1024);  // a copy of the temporary copy: the directory stays while it lives
    }
    EXPECT_TRUE(fs::exists(dir_ / "conf"));
  }
  // The end of the temporary copy removed the directory even though original is still alive.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(original->temporary);
}

// A conf far larger than any the engine writes is damage: Corruption, without reading it
// into memory (sparse files: no disk space), and the file is left as it is.
TEST_F(ConfigDir, AConfLargerThanAnyValidOneIsCorruption) {
  // Just over 1 MiB and 8 GiB, both sparse and starting with a valid first line.
  for (std::uint64_t size : {(1ull << 20) + 1, 8ull << 30}) {
    fs::create_directories(dir_ / "blobs");
    ASSERT_TRUE(narvo::test::make_sparse_file(conf(), size, "segment_size: 524288\n"));
    auto r = open_checks(config());
    ASSERT_FALSE(r) << size;
    // A plain corruption error with no location; the unchanged size shows nothing rewrote the
    // file.
    EXPECT_EQ(r.error(), Error::corruption()) << size;
    EXPECT_EQ(fs::file_size(conf()), size);
  }
}

}  // namespace
}  // namespace vosk
