// configgen run as the build runs it: the real data passes, and each fault in a copy of the data
// fails with a message that names it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Basenames of the permission manifests. run() passes each one as its own --manifest argument
// under data/permissions, in this order.
const char* const kManifests[] = {"core",         "core-app",    "core-event",     "core-image",
                                  "core-menu",    "core-path",   "core-resources", "core-tray",
                                  "core-webview", "core-window", "http",           "sentry",
                                  "updater"};

// Result of one configgen run. status is the exit code, or -1 if popen failed or the child did not
// exit normally. output holds stdout and stderr together.
struct RunResult {
  int status;
  std::string output;
};

// Gives each test its own scratch directory. It holds a fresh copy of the configuration data under
// data/ and an empty out/ for the generated files.
class Configgen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name go into the path, so concurrent test processes and
    // different tests in one process never share a directory.
    dir_ = fs::temp_directory_path() /
           ("configgen-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run with the same pid and test name. fs::copy without
    // overwrite options reports an error when a target file already exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    fs::copy(CONFIG_SOURCE_DIR, dir_ / "data", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Resolves a path relative to the copied data directory.
  fs::path data(const std::string& file) const { return dir_ / "data" / file; }

  // Parses into ordered_json, so key order survives a read, change and write. Order matters for
  // cases such as "pubkey before endpoints". Throws if the file is not valid JSON.
  Json read(const std::string& file) const {
    std::ifstream in(data(file));
    return Json::parse(in);
  }
  // Replaces the whole content of a data file with the given text.
  void write(const std::string& file, const std::string& text) const {
    std::ofstream(data(file), std::ios::trunc) << text;
  }

  // Runs configgen with every input pointing into the copied data and captures what it prints.
  // extra is appended without quoting, so one string can carry several arguments.
  RunResult run(const std::string& extra = "") const {
    std::ostringstream cmd;
    cmd << "'" << CONFIGGEN_PATH << "' --config '" << data("app.json").string() << "' --package '"
        << data("package.json").string() << "' --grants '" << data("grants/main.json").string()
        << "'";
    for (const char* m : kManifests)
      cmd << " --manifest '" << data(std::string("permissions/") + m + ".json").string() << "'";
    // Stderr is redirected into stdout, so configgen's error messages end up in output.
    cmd << " --window-icon '" << WINDOW_ICON_RGBA << "' --out '" << (dir_ / "out/t.cpp").string()
        << "' --rc '" << (dir_ / "out/v.rc").string() << "' " << extra << " 2>&1";
    RunResult r{-1, {}};
    FILE* pipe = ::popen(cmd.str().c_str(), "r");
    // If the shell could not be started, status stays -1 and output stays empty.
    if (!pipe) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    int status = ::pclose(pipe);
    // pclose gives a wait status. Only a normal exit yields a code; a child ended by a signal maps
    // to -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  fs::path dir_;
};

// The unchanged data must give exit code 0 and both output files. The captured output is printed
// on failure to show configgen's message.
TEST_F(Configgen, AcceptsTheRealData) {
  RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(dir_ / "out/t.cpp"));
  EXPECT_TRUE(fs::exists(dir_ / "out/v.rc"));
}

// Base64-encodes the raw bytes of update-key.pub by hand and compares the result with the pubkey
// string in app.json, so the two files cannot disagree unnoticed.
TEST_F(Configgen, UpdateKeyInTheDataIsTheCommittedPublicKey) {
  std::ifstream in(data("update-key.pub"), std::ios::binary);
  std::string pub((std::istreambuf_iterator<char>(in)), {});
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Each pass packs up to three bytes into a 24-bit value and emits four 6-bit symbols. For
  // example, a lone last byte 0x4D gives v=0x4D0000; (v>>18)=19 and ((v>>12)&63)=16, which gives
  // "TQ", followed by "==".
  for (std::size_t i = 0; i < pub.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(pub[i]) << 16;
    if (i + 1 < pub.size()) v |= static_cast<unsigned char>(pub[i + 1]) << 8;
    if (i + 2 < pub.size()) v |= static_cast<unsigned char>(pub[i + 2]);
    b64 += alphabet[(v >> 18) & 63];
    b64 += alphabet[(v >> 12) & 63];
    // When the second or third byte of a group is missing, its symbol becomes '=' padding.
    b64 += i + 1 < pub.size() ? alphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < pub.size() ? alphabet[v & 63] : '=';
  }
  EXPECT_EQ(read("app.json")["plugins"]["updater"]["pubkey"], b64);
}

// One bad input: which data file to change, how to change it, and the text that configgen's output
// must contain.
struct BadCase {
  const char* name;
  const char* file;     // data file to change
  const char* pointer;  // JSON pointer of the value to replace; null: replace the whole text
  const char* value;    // JSON text of the new value ("<remove>" removes it)
  const char* message;  // what the failure must say
  // Command-line arguments appended to the run, for cases whose bad input comes through a flag.
  const char* extra = "";
};

// Each case starts from fresh data and applies one change. configgen must then exit with status 1,
// name the problem, and start its output with "configgen: ".
TEST_F(Configgen, RefusesEachFault) {
  // The last two cases set /version to a valid SemVer and put the bad value in extra, so only the
  // flag can cause the failure.
  const BadCase cases[] = {
      {"version not SemVer", "app.json", "/version", "\"0.5\"", "invalid version 0.5"},
      {"version with prefix", "app.json", "/version", "\"v0.5.2\"", "invalid version v0.5.2"},
      {"version leading zero", "app.json", "/version", "\"0.05.2\"", "leading zero"},
      {"dev URL does not parse", "app.json", "/build/devUrl", "\"localhost:5173\"", "devUrl"},
      {"no window", "app.json", "/app/windows", "[]", "exactly one window entry"},
      {"two windows", "app.json", "/app/windows/1", "{\"label\": \"main\"}",
       "exactly one window entry"},
      {"window not main", "app.json", "/app/windows/0/label", "\"other\"",
       "exactly one window entry"},
      {"unknown window key", "app.json", "/app/windows/0/widht", "1000", "\"widht\""},
      {"window value of the wrong type", "app.json", "/app/windows/0/width", "\"1000\"",
       "\"width\""},
      {"unknown setting", "app.json", "/bundle/iconz", "[]", "\"iconz\""},
      {"missing bundle icon", "app.json", "/bundle/icon/0", "\"icons/none.png\"", "icons/none.png"},
      {"no updater", "app.json", "/plugins/updater", "<remove>", "\"updater\""},
      {"two endpoints", "app.json", "/plugins/updater/endpoints/1",
       "\"https://b.example/update.json\"", "exactly one endpoint"},
      {"endpoint not https", "app.json", "/plugins/updater/endpoints/0",
       "\"http://updates.example/update.json\"", "must be an https URL"},
      {"endpoint path", "app.json", "/plugins/updater/endpoints/0",
       "\"https://updates.example/feed.json\"", "path /update.json"},
      {"endpoint does not parse", "app.json", "/plugins/updater/endpoints/0", "\"https://\"",
       "update endpoint"},
      {"pubkey not base64", "app.json", "/plugins/updater/pubkey", "\"not base64!\"", "not base64"},
      {"pubkey not a minisign key", "app.json", "/plugins/updater/pubkey", "\"aGVsbG8gd29ybGQK\"",
       "not a minisign public key"},
      {"pubkey before endpoints", "app.json", "/plugins/updater",
       "{\"pubkey\": \"x\", \"endpoints\": []}", "\"endpoints\" and then \"pubkey\""},
      {"extra updater option", "app.json", "/plugins/updater/dangerousInsecure", "true",
       "nothing else"},
      {"package version", "package.json", "/version", "\"1.0\"", "invalid version 1.0"},
      {"package description two lines", "package.json", "/description", "\"a\\nb\"", "one line"},
      {"default member not a permission", "permissions/core-app.json", "/default/permissions/0",
       "\"allow-nothing\"", "\"allow-nothing\""},
      {"default member a deny permission", "permissions/core-app.json", "/default/permissions/0",
       "\"deny-version\"", "\"deny-version\""},
      {"core member not a core default set", "permissions/core.json", "/default/permissions/0",
       "\"http:default\"", "\"http:default\""},
      {"core member of an unknown manifest", "permissions/core.json", "/default/permissions/0",
       "\"core:nothing:default\"", "\"core:nothing:default\""},
      {"command twice", "permissions/sentry.json", "/commands/1", "\"breadcrumb\"",
       "\"allow-breadcrumb\" occurs twice"},
      {"bad command name", "permissions/sentry.json", "/commands/0", "\"Break-crumb\"",
       "\"Break-crumb\""},
      {"manifest key twice", "permissions/updater.json", "/plugin", "\"sentry\"",
       "\"sentry\" has a second manifest"},
      {"no default set", "permissions/http.json", "/default", "<remove>", "\"default\""},
      {"grant of an unknown permission", "grants/main.json", "/permissions/4",
       "\"core:webview:allow-fly\"", "core:webview:allow-fly"},
      {"grant of an unknown manifest", "grants/main.json", "/permissions/0", "\"nope:default\"",
       "\"nope\""},
      {"grant for an unknown window", "grants/main.json", "/windows/0", "\"other\"",
       "\"other\" matches no window entry"},
      {"grant with a bad pattern", "grants/main.json", "/windows/0", "\"[main\"",
       "invalid glob pattern [main"},
      {"not JSON", "app.json", nullptr, "{\"productName\": ", "is not valid JSON"},
      {"override endpoint not https", "app.json", "/version", "\"0.5.2\"", "must be an https URL",
       "--update-endpoint http://updates.example/update.json"},
      {"override pubkey not a key", "app.json", "/version", "\"0.5.2\"",
       "not a minisign public key", "--update-pubkey aGVsbG8gd29ybGQK"},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace attaches the case name to any failure below.
    SCOPED_TRACE(c.name);
    // Restores the pristine data so that a change from the previous case never carries over.
    fs::remove_all(dir_ / "data");
    fs::copy(CONFIG_SOURCE_DIR, dir_ / "data", fs::copy_options::recursive);
    // A null pointer replaces the file text outright, which is how input that is not JSON at all
    // is produced.
    if (c.pointer == nullptr) {
      write(c.file, c.value);
    } else {
      Json doc = read(c.file);
      Json::json_pointer ptr(c.pointer);
      // For an array parent, the first element is erased whatever index the pointer names. For an
      // object parent, the key named by the pointer's last token is erased.
      if (std::string(c.value) == "<remove>") {
        doc[ptr.parent_pointer()].erase(doc[ptr.parent_pointer()].is_array()
                                            ? doc[ptr.parent_pointer()].begin()
                                            : doc[ptr.parent_pointer()].find(ptr.back()));
      } else {
        // Assigning through the pointer creates missing keys, as in /app/windows/0/widht. An array
        // index equal to the current size appends, as in /app/windows/1.
        doc[ptr] = Json::parse(c.value);
      }
      // Writes the changed document back with two-space indentation. Key order is kept because
      // Json is ordered_json.
      write(c.file, doc.dump(2));
    }
    RunResult r = run(c.extra);
    // Exactly 1 is required, so both success and an abnormal end (-1) fail the case.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // Every error message must carry the tool's prefix.
    EXPECT_TRUE(r.output.starts_with("configgen: ")) << r.output;
  }
}

}  // namespace
