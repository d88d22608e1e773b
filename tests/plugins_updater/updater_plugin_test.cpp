// The "updater" plug-in against a real feed served by cpp-httplib over TLS on loopback, with
// packages signed by Debian's minisign tool (key pairs made for each run). Installations replace
// a scratch file, never the test binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "shell/plugins/updater/install.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"
#include "tests/plugins_http/plugin_test_support.hpp"

namespace {

using nlohmann::json;
using plugin_test::Answer;
using plugin_test::call;
using plugin_test::Running;
using plugin_test::TempDir;
namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the package bytes compare exactly; when nothing can be
// read the result is empty, and a comparison with expected contents then fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates on open, so each SetUp puts back exactly "old executable" whatever an earlier install
// wrote to the same path.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The base64 tool with -w0 prints one unbroken line, the single-string form that the
// configuration's public key and the feed's signatures take.
std::string base64_of_file(const std::string& path) {
  std::string out;
  // The path is wrapped in single quotes for the shell.
  FILE* p = ::popen(("base64 -w0 '" + path + "'").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs the script under sh -c inside double quotes, so a script must hold no double quote; output
// is discarded and only exit status 0 counts. Each script begins with set -e, so any failing step
// fails the whole call.
bool run(const std::string& script) {
  return std::system(("sh -c \"" + script + "\" >/dev/null 2>&1").c_str()) == 0;
}

// Certificates, two minisign key pairs and the signed packages, made once.
struct Material {
  // Holds the certificates, both key pairs, the package and the .minisig files until
  // TearDownTestSuite deletes the Material.
  TempDir dir{"updater-material"};
  // The bytes the /package route serves, and what a successful install must leave at the scratch
  // path.
  std::string package;  // the new "executable"
  std::string pubkey;   // base64 of the public-key file, as the configuration holds it
  // A second key's public-key file, in the same base64 form, so a package signed by one key can be
  // checked against the other.
  std::string other_pubkey;
  // sig is a normal signature by key over package, legacy_sig is made with -l, other_key_sig is by
  // the other key over the same package, and wrong_data_sig is by key over a different file.
  std::string sig, legacy_sig, other_key_sig, wrong_data_sig;  // feed form: base64 of .minisig
};
// Suite-wide material: set in SetUpTestSuite and deleted in TearDownTestSuite. The plain TEST
// cases below do not use it.
Material* g = nullptr;

class Updater : public ::testing::Test {
 protected:
  // Order matters: the certificates must exist before any SetUp builds a server from server.pem
  // and server.key, and the package files must exist before minisign signs them.
  static void SetUpTestSuite() {
    g = new Material;
    ASSERT_TRUE(plugin_test::make_certificates(g->dir)) << "openssl could not make certificates";
    std::string package = "#!/bin/sh\necho new version\n";
    // The header is 27 bytes, so the package is 200027 bytes: large enough to arrive in several
    // Progress events, and above the 100000-byte bound that one case of
    // PackagesAreBoundedAndNeverLeftBehind sets.
    for (int i = 0; i < 200000; ++i) package.push_back(static_cast<char>('a' + i % 26));
    g->package = package;
    const std::string d = g->dir.path().string();
    write_file(d + "/package", package);
    // The same bytes plus a suffix, so a signature over this file is well-formed but cannot match
    // the package.
    write_file(d + "/other", package + "tampered");
    // -G -W makes password-less key pairs, -S signs, -l asks for the legacy form, and -t sets the
    // trusted comment that UnverifiedPackagesAreNeverInstalled later alters. The closing -V makes
    // the tool verify its own signature, so a failure at this point lies with the tool, not the
    // plug-in.
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "minisign -G -W -p key.pub -s key.sec; "
        "minisign -G -W -p other.pub -s other.sec; "
        "minisign -S -s key.sec -m package -x package.minisig -t 'zorvane test package'; "
        "minisign -S -l -s key.sec -m package -x package.legacy.minisig; "
        "minisign -S -s other.sec -m package -x package.other.minisig; "
        "minisign -S -s key.sec -m other -x other.minisig; "
        "minisign -V -p key.pub -m package -x package.minisig";
    ASSERT_TRUE(run(script)) << "minisign could not make the keys and signatures";
    // The whole key file, comment line included, is encoded; this is the form that options.pubkey
    // and minisign::PublicKey::parse take.
    g->pubkey = base64_of_file(d + "/key.pub");
    g->other_pubkey = base64_of_file(d + "/other.pub");
    g->sig = base64_of_file(d + "/package.minisig");
    g->legacy_sig = base64_of_file(d + "/package.legacy.minisig");
    g->other_key_sig = base64_of_file(d + "/package.other.minisig");
    g->wrong_data_sig = base64_of_file(d + "/other.minisig");
  }
  static void TearDownTestSuite() { delete g; }

  // Each test gets a fresh server. Routes are added before start(), and the scratch target is
  // reset afterwards.
  void SetUp() override {
    server_ = std::make_unique<Running<httplib::SSLServer>>(g->dir.file("server.pem").c_str(),
                                                            g->dir.file("server.key").c_str());
    // The handler runs on the server thread while the test changes the status and body through
    // serve_feed, so both are read under the mutex. An empty body sends only the status, as a 204
    // needs.
    server_->server.Get("/update.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = feed_status_;
      if (!feed_body_.empty()) res.set_content(feed_body_, "application/json");
    });
    // Counted so that tests can assert that a refused update never fetched its package.
    server_->server.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests_;
      res.set_content(g->package, "application/octet-stream");
    });
    // Announces no length and writes 16384-byte blocks for as long as sink.write succeeds, so only
    // a bound on the reading side ends the download.
    server_->server.Get("/endless-package", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         const std::string block(16384, 'p');
                                         return sink.write(block.data(), block.size());
                                       });
    });
    // A 404 with no body, for the failure of the package download itself.
    server_->server.Get("/gone",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Binds the port before scratch() is written and before any feed() call, since feed() and
    // plugin() build URLs from server_->base().
    server_->start();
    // The old file is 0700, so the 0755 that DownloadAndInstallReportsProgressThenReplacesTheFile
    // expects must come from the installation, not from the old mode.
    write_file(scratch(), "old executable");
    ::chmod(scratch().c_str(), 0700);
  }

  // The install target inside work_. The test binary itself is never the target.
  std::string scratch() const { return work_.file("zorvane-ui"); }

  // A null body becomes an empty string, which the /update.json handler answers with the status
  // alone.
  void serve_feed(int status, const json& body) {
    std::lock_guard lock(mutex_);
    feed_status_ = status;
    feed_body_ = body.is_null() ? std::string() : body.dump();
  }

  // Includes a decoy entry for another platform with a bogus signature and URL, so the plug-in
  // must choose the entry keyed by update_target(). package_path lets a case point the real entry
  // at /gone or /endless-package.
  json feed(const std::string& version, const std::string& signature,
            const std::string& package_path = "/package") {
    return json{{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms",
                 {{"windows-x86_64", {{"signature", "x"}, {"url", server_->base() + "/nothing"}}},
                  {shell::plugins::update_target(),
                   {{"signature", signature}, {"url", server_->base() + package_path}}}}}};
  }

  // The tweak runs last, so a test can override any field set here, such as install_path or the
  // byte bounds.
  std::unique_ptr<shell::Plugin> plugin(
      const std::string& pubkey = g->pubkey,
      const std::function<void(shell::plugins::UpdaterOptions&)>& tweak = nullptr) {
    shell::plugins::UpdaterOptions options;
    // Downloaded packages go under packages_, which package_files and package_descriptors inspect.
    options.temp_dir = packages_.path();
    options.endpoint = server_->base() + "/update.json";
    options.pubkey = pubkey;
    // The baseline that every feed version is compared against.
    options.current_version = *shell::SemVer::parse("0.5.2");
    options.target = shell::plugins::update_target();
    // Trust comes from the throw-away CA; FeedFaultsFailTheCheck shows that without ca_file the
    // same server is refused.
    options.ca_file = g->dir.file("ca.pem");
    options.install_path = scratch();
    // Records the path instead of starting a new image. The mutex lets the test read the list
    // while the plug-in writes it.
    options.relaunch = [this](const fs::path& installed) {
      std::lock_guard lock(mutex_);
      relaunched_.push_back(installed.string());
    };
    // Every command that reports events passes onEvent 42, so any other id or caller fails the
    // test here.
    options.channel = [this](const shell::IpcCaller& caller, std::uint64_t id, std::string m) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(caller.webview_label, "main");
      EXPECT_EQ(id, 42u);
      messages_.push_back(json::parse(m));
    };
    if (tweak) tweak(options);
    return shell::plugins::updater_plugin(options);
  }

  // What the packages' temporary folder holds: "name mode" for each entry, depth first.
  std::vector<std::string> package_files() {
    // Uses lstat so a symlink's own mode is reported rather than its target's. The list is sorted,
    // and an empty list means nothing with a name remains in the folder.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(packages_.path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      char mode[8];
      // Keeps only the permission bits as three octal digits, so a file with mode 0600 gives
      // "600".
      std::snprintf(mode, sizeof mode, "%03o", st.st_mode & 0777);
      out.push_back(fs::relative(e.path(), packages_.path()).string() + " " + mode);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The update packages this process holds open: the mode of each ("600"), by descriptor.
  std::vector<std::string> package_descriptors() {
    std::vector<std::string> out;
    // Each entry links to what the descriptor refers to. For a file with no name left, Linux shows
    // the old path followed by " (deleted)", so the starts_with test still matches it.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      // Skips descriptors outside the packages folder, including the one this iteration holds on
      // /proc/self/fd, and entries that closed during the walk.
      if (ec || !target.starts_with(packages_.path().string())) continue;
      struct stat st {};
      // stat on the /proc entry follows the link to the open file itself, so the mode is read even
      // when the file has no name.
      if (::stat(e.path().c_str(), &st) != 0) continue;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%03o", st.st_mode & 0777);
      out.push_back(mode);
    }
    return out;
  }

  std::vector<std::string> relaunched() {
    std::lock_guard lock(mutex_);
    return relaunched_;
  }
  // The relaunch follows the answer.
  std::vector<std::string> wait_relaunched() {
    // Polls for up to 1000 rounds of 5 ms, about 5 s, because the relaunch comes after the answer.
    for (int i = 0; i < 1000 && relaunched().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return relaunched();
  }
  std::vector<json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // The install target's folder; DownloadAndInstallReportsProgressThenReplacesTheFile expects it
  // to hold only the target afterwards.
  TempDir work_{"updater-install"};
  TempDir packages_{"updater-packages"};
  std::unique_ptr<Running<httplib::SSLServer>> server_;
  std::mutex mutex_;
  // With 204 as the start value, a test that never calls serve_feed gets the feed's "no update".
  int feed_status_ = 204;
  std::string feed_body_;
  std::vector<std::string> relaunched_;
  std::vector<json> messages_;
  // Atomic because the /package handler increments it on the server thread.
  std::atomic<int> package_requests_{0};
};

TEST_F(Updater, NoUpdateWhenTheFeedOffersNothingNewer) {
  auto p = plugin();
  struct Case {
    int status;
    json body;
  };
  // Build metadata takes no part in version order, so 0.5.2+build7 equals the running version.
  // 0.5.3-rc.1 sorts below 0.5.3 but above 0.5.2, because the core versions differ.
  const std::vector<Case> cases = {
      {204, nullptr},                 // the feed's own "no update"
      {200, feed("0.5.2", g->sig)},   // the running version
      {200, feed("v0.5.2", g->sig)},  // the same, written with a "v"
      {200, feed("0.5.1", g->sig)},   // older: never a downgrade
      {200, feed("0.5.2+build7", g->sig)},
      {200, feed("0.5.3-rc.1", g->sig)},  // a pre-release of 0.5.3 is newer...
  };
  // i + 1 < size leaves out the last case, the only one that must yield an update.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    serve_feed(cases[i].status, cases[i].body);
    Answer a = call(*p, "check", json::object());
    EXPECT_TRUE(a.ok) << a.value;
    // A null answer is how the check says there is no update.
    EXPECT_TRUE(a.value.is_null()) << i << ": " << a.value;
  }
  serve_feed(200, cases.back().body);
  Answer pre = call(*p, "check", json::object());
  ASSERT_TRUE(pre.ok) << pre.value;
  EXPECT_EQ(pre.value["version"], "0.5.3-rc.1");  // ...than 0.5.2
}

TEST_F(Updater, AnUpdateIsDescribed) {
  auto p = plugin();
  const json body = feed("0.6.0", g->sig);
  serve_feed(200, body);
  Answer a = call(*p, "check", json::object());
  ASSERT_TRUE(a.ok) << a.value;
  // The resource id that download, install and download_and_install later take.
  EXPECT_TRUE(a.value["rid"].is_number_unsigned());
  EXPECT_EQ(a.value["currentVersion"], "0.5.2");
  EXPECT_EQ(a.value["version"], "0.6.0");
  EXPECT_EQ(a.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(a.value["body"], "Fixes");
  // rawJson is the whole feed as served, decoy platform entry included.
  EXPECT_EQ(a.value["rawJson"], body);

  // Has no notes and no pub_date, so the date and body of the answer must be null.
  json bare = {{"version", "1.0.0"},
               {"platforms",
                {{shell::plugins::update_target(),
                  {{"signature", g->sig}, {"url", server_->base() + "/package"}}}}}};
  serve_feed(200, bare);
  Answer b = call(*p, "check", json::object());
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_TRUE(b.value["date"].is_null());
  EXPECT_TRUE(b.value["body"].is_null());
  // Each check yields a new id, even on the same plug-in.
  EXPECT_NE(a.value["rid"], b.value["rid"]);
}

TEST_F(Updater, FeedFaultsFailTheCheck) {
  auto p = plugin();
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::string target = shell::plugins::update_target();
  // Covers statuses that are not 2xx, text that is not JSON, a missing version, an unparseable
  // version, and a platforms object without this target.
  const std::vector<Case> cases = {
      {500, "", "the update feed answered with status 500"},
      {404, "", "the update feed answered with status 404"},
      {200, "not json", "the update feed is not a JSON object"},
      {200, R"({"notes":"x"})", "the update feed names no version"},
      {200, R"({"version":"one"})", "invalid version in the update feed: one"},
      {200, R"({"version":"1.0.0","platforms":{}})",
       "the update feed has no package for " + target},
  };
  // The fields are set directly rather than through serve_feed because these bodies are raw text;
  // serve_feed would dump them as a JSON string.
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      feed_status_ = c.status;
      feed_body_ = c.body;
    }
    Answer a = call(*p, "check", json::object());
    EXPECT_FALSE(a.ok) << c.body;
    EXPECT_EQ(a.value, c.error);
  }

  // The feed must be https, and its certificate trusted.
  shell::plugins::UpdaterOptions plain;
  // The server speaks TLS only; the expected text is a refusal by scheme, not a connection error.
  plain.endpoint = server_->base("http") + "/update.json";
  plain.pubkey = g->pubkey;
  plain.current_version = *shell::SemVer::parse("0.5.2");
  Answer h = call(*shell::plugins::updater_plugin(plain), "check", json::object());
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.value, "the update feed URL " + *plain.endpoint + " is not an https URL");

  serve_feed(204, nullptr);
  // No ca_file is given, so the test CA is not trusted.
  shell::plugins::UpdaterOptions untrusting;
  untrusting.endpoint = server_->base() + "/update.json";
  untrusting.pubkey = g->pubkey;
  untrusting.current_version = *shell::SemVer::parse("0.5.2");
  Answer u = call(*shell::plugins::updater_plugin(untrusting), "check", json::object());
  EXPECT_FALSE(u.ok);
  // rfind(prefix, 0) == 0 is a starts-with test; only the start of the transport error's text is
  // fixed.
  EXPECT_EQ(u.value.get<std::string>().rfind("error sending request for url (", 0), 0u) << u.value;
}

TEST_F(Updater, DownloadAndInstallReportsProgressThenReplacesTheFile) {
  auto p = plugin();
  serve_feed(200, feed("0.6.0", g->sig));
  Answer update = call(*p, "check", json::object());
  ASSERT_TRUE(update.ok) << update.value;

  // A process still running the old file keeps its copy: the new one arrives by rename.
  const int old_fd = ::open(scratch().c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  Answer done = call(*p, "download_and_install", {{"onEvent", 42}, {"rid", update.value["rid"]}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_TRUE(done.value.is_null());

  const auto m = messages();
  // At least Started, one Progress and Finished.
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m.front(),
            (json{{"event", "Started"}, {"data", {{"contentLength", g->package.size()}}}}));
  EXPECT_EQ(m.back(), (json{{"event", "Finished"}}));
  std::size_t total = 0;
  // Every message between the first and the last must be Progress with a positive chunk, and the
  // chunks must add up to the package size.
  for (std::size_t i = 1; i + 1 < m.size(); ++i) {
    ASSERT_EQ(m[i]["event"], "Progress") << m[i];
    EXPECT_GT(m[i]["data"]["chunkLength"].get<std::size_t>(), 0u);
    total += m[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, g->package.size());

  EXPECT_EQ(read_file(scratch()), g->package);
  struct stat st {};
  ASSERT_EQ(::stat(scratch().c_str(), &st), 0);
  // 07777 keeps the setuid, setgid and sticky bits, so the mode must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Zero-filled and read at most 31 bytes, so the buffer stays terminated. Reading 14 bytes, the
  // length of "old executable", shows the old inode is unchanged and the new file arrived by
  // rename.
  char old[32] = {0};
  EXPECT_EQ(::pread(old_fd, old, sizeof old - 1, 0), 14);
  EXPECT_STREQ(old, "old executable");
  ::close(old_fd);
  EXPECT_EQ(wait_relaunched(), (std::vector<std::string>{scratch()}));
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1);
}

TEST_F(Updater, DownloadThenInstallAsSeparateSteps) {
  auto p = plugin();
  serve_feed(200, feed("0.6.0", g->legacy_sig));  // the legacy signature form is accepted too
  Answer update = call(*p, "check", json::object());
  ASSERT_TRUE(update.ok) << update.value;
  const json rid = update.value["rid"];
  // Install before download is refused while the rid is still valid.
  Answer early = call(*p, "install", {{"rid", rid}});
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, "install: the update has not been downloaded");

  Answer downloaded = call(*p, "download", {{"onEvent", 42}, {"rid", rid}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  // A download alone leaves the target and the relaunch list untouched.
  EXPECT_EQ(read_file(scratch()), "old executable");
  EXPECT_TRUE(relaunched().empty());
  Answer installed = call(*p, "install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(read_file(scratch()), g->package);
  EXPECT_EQ(wait_relaunched().size(), 1u);

  // An id that no check returned is refused by number.
  EXPECT_EQ(call(*p, "install", {{"rid", 9999}}).value, "resource id 9999 is invalid");
}

TEST_F(Updater, UnverifiedPackagesAreNeverInstalled) {
  // The trusted comment altered: the global signature no longer holds.
  std::string minisig = read_file(g->dir.file("package.minisig"));
  // The comment given with -t when package.minisig was made.
  const auto at = minisig.find("zorvane test package");
  ASSERT_NE(at, std::string::npos);
  // Replaces the seven letters with seven others of the same length, so the file still parses
  // while the signature over the trusted comment no longer holds.
  minisig.replace(at, 7, "ZORVANE");
  write_file(g->dir.file("altered.minisig"), minisig);
  const std::string altered = base64_of_file(g->dir.file("altered.minisig"));

  auto key = shell::plugins::minisign::PublicKey::parse(g->pubkey);
  auto other = shell::plugins::minisign::PublicKey::parse(g->other_pubkey);
  ASSERT_TRUE(key && other);
  const std::string key_id = shell::plugins::minisign::key_id_text(key->key_id);
  const std::string other_id = shell::plugins::minisign::key_id_text(other->key_id);
  // minisign prints the same id in the key file's comment.
  EXPECT_NE(read_file(g->dir.file("key.pub")).find("public key " + key_id + "\n"),
            std::string::npos);
  // The expected text is the eight bytes taken from last to first in upper-case hex, with the
  // leading zero of 0A dropped.
  EXPECT_EQ(shell::plugins::minisign::key_id_text({0xBA, 0xE1, 0xA7, 0x01, 0x38, 0x1A, 0x10, 0x0A}),
            "A101A3801A7E1BA");

  struct Case {
    std::string signature;
    std::string package_path;
    std::string error;
  };
  // The /gone case has a valid signature, so it is the download status, not verification, that
  // fails it.
  const std::vector<Case> cases = {
      {g->wrong_data_sig, "/package",
       "invalid update signature: the signature does not match the package"},
      {g->other_key_sig, "/package",
       "invalid update signature: signed with key " + other_id + ", but the trusted key is " +
           key_id},
      {altered, "/package",
       "invalid update signature: the trusted comment was not signed with this key"},
      {"bm90IGEgc2lnbmF0dXJl", "/package", "invalid update signature: not a minisign signature"},
      {g->sig, "/gone", "the update package download answered with status 404"},
  };
  // One plug-in serves every case; each case runs a new check and uses that check's rid.
  auto p = plugin();
  for (const auto& c : cases) {
    serve_feed(200, feed("0.6.0", c.signature, c.package_path));
    Answer update = call(*p, "check", json::object());
    ASSERT_TRUE(update.ok) << update.value;
    Answer a = call(*p, "download_and_install", {{"onEvent", 42}, {"rid", update.value["rid"]}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
    // After each refusal the target is unchanged and nothing is relaunched.
    EXPECT_EQ(read_file(scratch()), "old executable");
    EXPECT_TRUE(relaunched().empty());
  }

  // A package signed for another key fails under that key's own check too, never silently.
  auto q = plugin(g->other_pubkey);
  serve_feed(200, feed("0.6.0", g->sig));
  Answer update = call(*q, "check", json::object());
  ASSERT_TRUE(update.ok);
  EXPECT_FALSE(
      call(*q, "download_and_install", {{"onEvent", 42}, {"rid", update.value["rid"]}}).ok);
  EXPECT_EQ(read_file(scratch()), "old executable");
}

TEST_F(Updater, ASignatureThatCannotHoldIsRefusedBeforeThePackageIsFetched) {
  auto key = shell::plugins::minisign::PublicKey::parse(g->pubkey);
  auto other = shell::plugins::minisign::PublicKey::parse(g->other_pubkey);
  ASSERT_TRUE(key && other);
  struct Case {
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {g->other_key_sig, "invalid update signature: signed with key " +
                             shell::plugins::minisign::key_id_text(other->key_id) +
                             ", but the trusted key is " +
                             shell::plugins::minisign::key_id_text(key->key_id)},
      {"bm90IGEgc2lnbmF0dXJl", "invalid update signature: not a minisign signature"},
  };
  auto p = plugin();
  for (const auto& c : cases) {
    serve_feed(200, feed("0.6.0", c.signature));
    Answer update = call(*p, "check", json::object());
    ASSERT_TRUE(update.ok) << update.value;
    // Both commands that fetch a package must refuse with the same text before fetching.
    for (const char* command : {"download", "download_and_install"}) {
      Answer a = call(*p, command, {{"onEvent", 42}, {"rid", update.value["rid"]}});
      EXPECT_FALSE(a.ok) << command;
      EXPECT_EQ(a.value, c.error) << command;
    }
  }
  // No request to /package, no Started event and no file in the packages folder over all four
  // calls.
  EXPECT_EQ(package_requests_.load(), 0);
  EXPECT_EQ(messages(), std::vector<json>{});  // not even started
  EXPECT_EQ(package_files(), std::vector<std::string>{});
  EXPECT_EQ(read_file(scratch()), "old executable");
}

TEST_F(Updater, AFailedInstallationDropsThePackage) {
  // The folder does not exist. A plain download still succeeds here; only the install meets the
  // missing folder.
  auto p = plugin(g->pubkey, [](shell::plugins::UpdaterOptions& o) {
    o.install_path = "/nonexistent-zorvane-folder/zorvane-ui";
  });
  serve_feed(200, feed("0.6.0", g->sig));
  Answer update = call(*p, "check", json::object());
  ASSERT_TRUE(update.ok) << update.value;
  const json rid = update.value["rid"];
  ASSERT_TRUE(call(*p, "download", {{"onEvent", 42}, {"rid", rid}}).ok);
  // The downloaded package is held through one open descriptor.
  EXPECT_EQ(package_descriptors().size(), 1u);
  Answer failed = call(*p, "install", {{"rid", rid}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value,
            "install: cannot create a file in /nonexistent-zorvane-folder: No such file or "
            "directory");
  // Neither on disk nor held open: a retry downloads it again.
  EXPECT_EQ(package_descriptors(), std::vector<std::string>{});
  EXPECT_EQ(package_files(), std::vector<std::string>{});
  EXPECT_EQ(call(*p, "install", {{"rid", rid}}).value,
            "install: the update has not been downloaded");
  // Only the single download above reached the server.
  EXPECT_EQ(package_requests_.load(), 1);
  EXPECT_TRUE(relaunched().empty());
}

// A target whose folder takes no new file costs no download: the install's own failure text
// comes at once.
TEST_F(Updater, AnUpdateThatCouldNotBeInstalledIsNotDownloaded) {
  // A plain file used as a folder, so creating a file inside it fails with "Not a directory".
  write_file(work_.file("not-a-folder"), "x");
  struct Case {
    std::string target;
    std::string error;
  };
  std::vector<Case> cases = {
      {"/nonexistent-zorvane-folder/zorvane-ui",
       "install: cannot create a file in /nonexistent-zorvane-folder: No such file or directory"},
      {work_.file("not-a-folder") + "/zorvane-ui",
       "install: cannot create a file in " + work_.file("not-a-folder") + ": Not a directory"},
  };
  // A folder without write permission holds back anyone but root.
  if (::geteuid() != 0) {
    // Mode 0555 lets anyone list the folder but lets no one except root create in it.
    fs::create_directory(work_.file("read-only"));
    ::chmod(work_.file("read-only").c_str(), 0555);
    cases.push_back(
        {work_.file("read-only") + "/zorvane-ui",
         "install: cannot create a file in " + work_.file("read-only") + ": Permission denied"});
  }
  for (const auto& c : cases) {
    // A new plug-in for each target, since install_path is fixed when the plug-in is built.
    auto p =
        plugin(g->pubkey, [&](shell::plugins::UpdaterOptions& o) { o.install_path = c.target; });
    serve_feed(200, feed("0.6.0", g->sig));
    Answer update = call(*p, "check", json::object());
    ASSERT_TRUE(update.ok) << update.value;
    Answer failed =
        call(*p, "download_and_install", {{"onEvent", 42}, {"rid", update.value["rid"]}});
    EXPECT_FALSE(failed.ok) << c.target;
    EXPECT_EQ(failed.value, c.error);
  }
  // Over every case, nothing was fetched, reported, stored or relaunched.
  EXPECT_EQ(package_requests_.load(), 0);
  EXPECT_EQ(messages(), std::vector<json>{});
  EXPECT_EQ(package_files(), std::vector<std::string>{});
  EXPECT_TRUE(relaunched().empty());
}

// An install cut short (here by the file size limit's SIGXFSZ, at the same point each time)
// leaves neither a copy beside the target nor a changed target.
TEST(Install, AnInterruptedInstallLeavesNothingBehind) {
  TempDir dir("updater-interrupted");
  const std::string target = dir.file("zorvane-ui");
  write_file(target, "old executable");
  // 1 MiB of data, four times the file size limit the child sets.
  write_file(dir.file("package"), std::string(1 << 20, 'p'));
  const int source = ::open(dir.file("package").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  // The install runs in a child, so the signal ends only the child and the test can inspect the
  // folder afterwards.
  const pid_t installer = ::fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    // No core file is written into the working folder. RLIMIT_FSIZE of 256 KiB makes a write past
    // that size raise SIGXFSZ, whose default action ends the process.
    const rlimit no_core{0, 0}, small{1 << 18, 1 << 18};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)shell::plugins::updater::replace_file(target, source, 1 << 20);
    ::_exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(installer, &wstatus, 0), installer);
  ::close(source);
  // _exit(0) is reached only when replace_file returns, so an exit is a failure here; the child
  // must have been ended by SIGXFSZ.
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGXFSZ) << wstatus;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the package and the untouched target remain; no partial copy is left under any name.
  EXPECT_EQ(names, (std::vector<std::string>{"package", "zorvane-ui"}));
  EXPECT_EQ(read_file(target), "old executable");
}

// Start-up removes what interrupted installs left: this user's plain files under the copies'
// name that no install holds, nothing else.
TEST(Install, StaleCopiesBesideTheTargetAreRemoved) {
  TempDir dir("updater-stale");
  const auto at = [&](const std::string& name) { return dir.file(name); };
  // Only ".zorvane-ui.update-Ab12Cd" and ".zorvane-ui.update-Zz9Yy8" are expected to go. The other
  // names have a four- or seven-character suffix, another target name, or no copy name at all.
  for (const char* name : {"zorvane-ui", ".zorvane-ui.update-Ab12Cd", ".zorvane-ui.update-Zz9Yy8",
                           ".zorvane-ui.update-held01", ".zorvane-ui.update-Ab12", "notes.txt",
                           ".zorvane-ui.update-Ab12Cd7", ".other.update-Ab12Cd"})
    write_file(at(name), "x");
  // A folder and a symlink with copy-shaped names, expected to stay because only plain files are
  // removed.
  fs::create_directory(at(".zorvane-ui.update-Folder"));
  fs::create_symlink(at("notes.txt"), at(".zorvane-ui.update-Link01"));
  // An install in progress holds its copy locked.
  const int held = ::open(at(".zorvane-ui.update-held01").c_str(), O_RDONLY | O_CLOEXEC);
  // flock needs no write access, so the read-only descriptor is enough to hold the copy locked
  // until after the sweep.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::string> kept = {".other.update-Ab12Cd",
                                   ".zorvane-ui.update-Ab12",
                                   ".zorvane-ui.update-Ab12Cd7",
                                   ".zorvane-ui.update-Folder",
                                   ".zorvane-ui.update-Link01",
                                   ".zorvane-ui.update-held01",
                                   "notes.txt",
                                   "zorvane-ui"};
  // Another user's file is theirs to remove (only root can make one here).
  if (::geteuid() == 0) {
    write_file(at(".zorvane-ui.update-Nobody"), "x");
    // Gives the file another uid and gid, which only root can do; the sweep is expected to leave
    // it.
    ASSERT_EQ(::chown(at(".zorvane-ui.update-Nobody").c_str(), 65534, 65534), 0);
    kept.push_back(".zorvane-ui.update-Nobody");
  }
  shell::plugins::updater::remove_stale_copies(at("zorvane-ui"));
  ::close(held);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
}

TEST_F(Updater, APublicKeyThatIsNotOneFailsTheCheck) {
  // Text that is not a key, and an empty string. Each must fail the check with the same prefix,
  // even though the feed offers no update.
  for (const std::string& key : {std::string("bm90IGEga2V5"), std::string("")}) {
    auto p = plugin(key);
    serve_feed(204, nullptr);
    Answer a = call(*p, "check", json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind("invalid updater public key: ", 0), 0u) << a.value;
  }
  // The committed development key is well-formed.
  EXPECT_TRUE(shell::plugins::minisign::PublicKey::parse(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEExMDFBMzgwMUE3RTFCQQpSV1M2NGFjQk9Cb1Fp"
      "bTE4Y3FCOWR0Ryt5eDhYSyt2c29WSm1RY2ljVTB0a1J3Qk1NamVSUis2Qgo="));
}

TEST_F(Updater, PackagesAreBoundedAndNeverLeftBehind) {
  struct Case {
    const char* what;
    std::string signature;
    std::string path;
    std::uint64_t max_bytes;
    std::uint64_t legacy_max_bytes;
    std::string error;
  };
  // A 1 GiB bound that none of these cases reach.
  const std::uint64_t big = 1 << 30;
  // The first case's length is announced; the second must be cut off while reading. The legacy
  // case fails on its own bound of 1000 bytes against the 200027-byte package, and the last fails
  // on verification.
  const std::vector<Case> cases = {
      {"a package over the bound, its length announced", g->sig, "/package", 100000, big,
       "the update package is larger than 100000 bytes"},
      {"an endless package", g->sig, "/endless-package", 100000, big,
       "the update package is larger than 100000 bytes"},
      {"a legacy signature over more than can be read whole", g->legacy_sig, "/package", big, 1000,
       "invalid update signature: a legacy signature is not verified over more than 1000 bytes"},
      {"a signature that does not match", g->wrong_data_sig, "/package", big, big,
       "invalid update signature: the signature does not match the package"},
  };
  for (const auto& c : cases) {
    auto p = plugin(g->pubkey, [&](shell::plugins::UpdaterOptions& o) {
      o.max_package_bytes = c.max_bytes;
      o.max_legacy_signed_bytes = c.legacy_max_bytes;
    });
    serve_feed(200, feed("0.6.0", c.signature, c.path));
    Answer update = call(*p, "check", json::object());
    ASSERT_TRUE(update.ok) << update.value;
    Answer a = call(*p, "download", {{"onEvent", 42}, {"rid", update.value["rid"]}});
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.value, c.error) << c.what;
    // Every refused download leaves the packages folder empty.
    EXPECT_EQ(package_files(), std::vector<std::string>{})
        << c.what << ": the refused package stays";
    // A refused download also leaves nothing to install under that rid.
    EXPECT_EQ(call(*p, "install", {{"rid", update.value["rid"]}}).value,
              "install: the update has not been downloaded")
        << c.what;
    EXPECT_EQ(read_file(scratch()), "old executable") << c.what;
  }

  // A verified package waits in a file only this user can read, which has no name, so nothing
  // is left on disk however the process ends; it goes once installed.
  auto p = plugin();
  serve_feed(200, feed("0.6.0", g->sig));
  Answer update = call(*p, "check", json::object());
  ASSERT_TRUE(update.ok) << update.value;
  Answer downloaded = call(*p, "download", {{"onEvent", 42}, {"rid", update.value["rid"]}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  // A verified package has no name in the folder, yet one descriptor holds it with mode 600.
  EXPECT_EQ(package_files(), std::vector<std::string>{});
  EXPECT_EQ(package_descriptors(), std::vector<std::string>{"600"});
  Answer installed = call(*p, "install", {{"rid", update.value["rid"]}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(read_file(scratch()), g->package);
  // Installing closes the package's descriptor.
  EXPECT_EQ(package_descriptors(), std::vector<std::string>{});

  // The feed is bounded too.
  json huge = feed("0.7.0", g->sig);
  // 2 << 20 is 2097152 bytes of notes, twice the 1048576-byte bound in the expected text.
  huge["notes"] = std::string(2 << 20, 'n');
  serve_feed(200, huge);
  Answer refused = call(*p, "check", json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "the update feed is larger than 1048576 bytes");
}

// The relaunch's ending of children, in a forked copy of this test: a pid in the list that is
// not its child (as a reaped child's pid given to another process would be) is never signalled,
// its own child is ended and reaped, and a list it cannot have is said once, ending nothing.
TEST(Relaunch, OnlyOwnChildrenAreEnded) {
  TempDir dir("updater-children");
  const std::string said = dir.file("stderr");
  const char* sleeper[] = {"/bin/sleep", "30", nullptr};
  pid_t stranger = 0;
  // Spawned by the test process itself, so in the forked child below this sleeper is a sibling,
  // not a child.
  ASSERT_EQ(
      ::posix_spawn(&stranger, sleeper[0], nullptr, nullptr, const_cast<char**>(sleeper), environ),
      0);
  const pid_t old_image = ::fork();
  ASSERT_GE(old_image, 0);
  if (old_image == 0) {
    // The child's stderr goes to a file, so the parent can compare what end_children writes.
    const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    pid_t own = 0;
    ::posix_spawn(&own, sleeper[0], nullptr, nullptr, const_cast<char**>(sleeper), environ);
    using shell::plugins::updater::end_children;
    // The lister adds the stranger's pid to the real list of children; only the child's own
    // sleeper may be signalled and reaped.
    end_children([&]() -> std::optional<std::vector<pid_t>> {
      auto pids = shell::plugins::updater::list_children();
      if (pids) pids->push_back(stranger);
      return pids;
    });
    // waitpid failing with ECHILD means end_children has already reaped the child's own sleeper.
    const bool reaped = ::waitpid(own, nullptr, WNOHANG) < 0 && errno == ECHILD;
    // A lister that returns nothing: the expected stderr text must appear once and no process may
    // be ended.
    end_children([]() -> std::optional<std::vector<pid_t>> { return std::nullopt; });
    ::_exit(reaped ? 0 : 3);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(old_image, &wstatus, 0), old_image);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  // A WNOHANG waitpid returning 0 means the stranger is still running.
  EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger was ended";
  EXPECT_EQ(read_file(said),
            "updater: this process's children cannot be listed (no /proc/thread-self/children); "
            "none is ended before the relaunch\n");
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// The relaunch itself, in a forked copy of this test that has what the program's old image has:
// children (one that ignores SIGTERM, one already ended) and a descriptor that is not
// close-on-exec. The new image, a script that waits, is looked at from outside.
TEST(Relaunch, TheNewImageInheritsNoChildAndNoDescriptor) {
  TempDir dir("updater-relaunch");
  const std::string image = dir.file("new-image");
  // exec sleep replaces the shell, so the image's comm becomes "sleep" once the script is running.
  write_file(image, "#!/bin/sh\nexec sleep 60\n");
  ::chmod(image.c_str(), 0700);

  const pid_t old_image = ::fork();
  ASSERT_GE(old_image, 0);
  if (old_image == 0) {
    // Away from the test's output, and ending by itself within 30 s when nothing ends it.
    const char* stubborn[] = {
        "/bin/sh", "-c", "trap '' TERM; i=0; while [ $i -lt 30 ]; do sleep 1; i=$((i+1)); done",
        nullptr};
    const char* brief[] = {"/bin/true", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The children's standard descriptors all go to /dev/null.
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    ::posix_spawn(&pid, stubborn[0], &quiet, nullptr, const_cast<char**>(stubborn), environ);
    ::posix_spawn(&pid, brief[0], &quiet, nullptr, const_cast<char**>(brief), environ);
    ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // The stream keeps a descriptor to /proc/self/status open across the exec call.
    std::ifstream held("/proc/self/status");
    ::usleep(200000);  // the short one has ended: a zombie
    // Replaces the child's image, so the pid stays old_image; _exit(1) is reached only if the call
    // returns.
    shell::plugins::updater::exec_installed(image);
    ::_exit(1);
  }

  auto proc = [&](const char* entry) { return "/proc/" + std::to_string(old_image) + "/" + entry; };
  std::string comm;
  // Polls for up to 2000 rounds of 5 ms, about 10 s, until the new image shows "sleep" as its
  // comm.
  for (int i = 0; i < 2000 && comm != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    comm = read_file(proc("comm"));
  }
  EXPECT_EQ(comm, "sleep\n");
  // The dynamic loader of the new image opens its libraries for a moment; an inherited descriptor
  // stays, so the set is read until it is the standard three or 2 s have passed.
  std::vector<std::string> fds;
  // Up to 400 reads, about 2 s. The first read comes without a wait.
  for (int i = 0; i < 400 && fds != std::vector<std::string>{"0", "1", "2"}; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc("fd")))
      fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  std::string children;
  // The children files of every thread must all be empty: neither the stubborn child nor the
  // zombie belongs to the new image.
  for (const auto& task : fs::directory_iterator(proc("task")))
    children += read_file((task.path() / "children").string());
  EXPECT_EQ(children, "");

  ::kill(old_image, SIGKILL);
  int wstatus = 0;
  EXPECT_EQ(::waitpid(old_image, &wstatus, 0), old_image);
  EXPECT_TRUE(WIFSIGNALED(wstatus));
}

}  // namespace
