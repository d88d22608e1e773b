// Pure parts of crash reporting: DSN, envelopes, environment rules, role decision, names,
// and the minidump writer's module table.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "crash/dsn.hpp"
#include "crash/envelope.hpp"
#include "crash/http_transport.hpp"
#include "crash/minidump.hpp"
#include "crash/minidump_layer.hpp"
#include "crash/startup.hpp"

namespace {

// The envelope URL keeps scheme, host, port and any path prefix, then appends
// /api/<project>/envelope/; the key is the user part before ':', and a slash after the project is
// allowed.
TEST(CrashDsn, ParsesValidForms) {
  struct Case {
    const char* text;
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.invalid/4506",
       "https://o1.ingest.example.invalid/api/4506/envelope/", "0123456789abcdef0123456789abcdef"},
      {"http://k@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "k"},
      {"https://k:s@host.invalid/prefix/path/7", "https://host.invalid/prefix/path/api/7/envelope/",
       "k"},
      {"https://k@host.invalid/7/", "https://host.invalid/api/7/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto dsn = crash::parse_dsn(c.text);
    ASSERT_TRUE(dsn) << c.text;
    EXPECT_EQ(dsn->envelope_url(), c.url);
    EXPECT_EQ(dsn->public_key, c.key);
  }
  // A secret after the key is carried into the auth header, and to_string gives back the original
  // text.
  auto with_secret = crash::parse_dsn("https://k:s@host.invalid/7");
  EXPECT_EQ(with_secret->auth_header("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k, sentry_secret=s");
  EXPECT_EQ(with_secret->to_string(), "https://k:s@host.invalid/7");
}

TEST(CrashDsn, RejectsInvalidFormsWithTheClientsMessage) {
  // Empty text, no scheme, no key, an unsupported scheme, no project, a non-numeric project, a
  // query string, an empty host and a missing scheme are all rejected with one message.
  for (const char* text : {"", "not a dsn", "https://host.invalid/42", "ftp://k@host.invalid/42",
                           "https://k@host.invalid/", "https://k@host.invalid/abc",
                           "https://k@host.invalid/42?x=1", "https://k@/42", "k@host.invalid/42"}) {
    auto dsn = crash::parse_dsn(text);
    ASSERT_FALSE(dsn) << text;
    EXPECT_EQ(dsn.error(), "invalid value for DSN");
  }
}

TEST(CrashDsn, BuiltInSettingHasTheRequiredForm) {
  // Removes the test override so dsn_setting gives the built-in value.
  unsetenv("ZORVANE_TEST_SENTRY_DSN");
  const std::string text = crash::dsn_setting();
  EXPECT_EQ(text.size(), 95u);
  EXPECT_TRUE(std::regex_match(text, std::regex("https://[0-9a-f]{32}@[a-z0-9.-]+/[0-9]+")));
  EXPECT_TRUE(crash::parse_dsn(text));
  EXPECT_EQ(crash::release_name(), "zorvane-ui@0.1.0");
  // Comparing addresses checks that release_name hands out the same object each time.
  EXPECT_EQ(&crash::release_name(), &crash::release_name());
}

TEST(CrashEnvelope, RoundTripsBinaryAttachmentsAndJsonItems) {
  crash::Envelope env;
  env.headers["event_id"] = "abc";
  env.add_json_item("event", {{"level", "fatal"}});
  crash::Attachment dump;
  dump.filename = "x.dmp";
  dump.attachment_type = "event.minidump";
  // The length is given explicitly so the embedded NUL survives; the payload also holds a newline
  // and a line that looks like an item header, so it only round-trips if the item is framed by its
  // length.
  dump.bytes = std::string("MDMP\n\0\n{\"type\":\"x\"}\n", 20);
  env.add_attachment(dump);
  const std::string wire = env.serialize();

  auto back = crash::Envelope::parse(wire);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->headers["event_id"], "abc");
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->json_item("event")["level"], "fatal");
  EXPECT_EQ(back->items[1].headers["attachment_type"], "event.minidump");
  EXPECT_EQ(back->items[1].headers["filename"], "x.dmp");
  EXPECT_EQ(back->items[1].payload, dump.bytes);
}

TEST(CrashEnvelope, ParsesItemsWithoutLengthAndRejectsDamage) {
  // Items without a length end at the next newline, and the last one, "{}", ends at the end of the
  // text.
  auto env =
      crash::Envelope::parse("{}\n{\"type\":\"event\"}\n{\"a\":1}\n{\"type\":\"session\"}\n{}");
  ASSERT_TRUE(env);
  ASSERT_EQ(env->items.size(), 2u);
  EXPECT_EQ(env->json_item("event")["a"], 1);
  EXPECT_EQ(env->items[1].payload, "{}");

  // Rejected: empty text, a header that is not an object, an item header that is not JSON, a
  // length past the end, and an item without a type.
  for (const char* bad : {"", "[]\n", "{}\nnot json\n",
                          "{}\n{\"type\":\"event\",\"length\":99}\nab", "{}\n{\"length\":2}\nab"})
    EXPECT_FALSE(crash::Envelope::parse(bad)) << bad;
}

TEST(CrashEnvironment, ProxyAndCertificateRules) {
  using Env = std::map<std::string, std::string>;
  auto lookup = [](const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  struct Case {
    Env env;
    const char* http;
    const char* https;
  };
  // Upper-case names win over lower-case ones, the HTTP proxy also serves https when no HTTPS
  // proxy is set, and an HTTPS proxy alone leaves http direct.
  const Case cases[] = {
      {{}, "", ""},
      {{{"HTTP_PROXY", "http://A"}, {"http_proxy", "http://a"}}, "http://A", "http://A"},
      {{{"http_proxy", "http://a"}}, "http://a", "http://a"},
      {{{"HTTPS_PROXY", "http://S"}, {"https_proxy", "http://s"}, {"HTTP_PROXY", "http://A"}},
       "http://A",
       "http://S"},
      {{{"https_proxy", "http://s"}}, "", "http://s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crash::proxy_for_scheme("http", lookup(c.env)), c.http);
    EXPECT_EQ(crash::proxy_for_scheme("https", lookup(c.env)), c.https);
  }
  // Verification is on when SSL_VERIFY is unset.
  EXPECT_TRUE(crash::verify_tls_from_env(lookup({})));
  EXPECT_TRUE(crash::verify_tls_from_env(lookup({{"SSL_VERIFY", "true"}})));
  EXPECT_FALSE(crash::verify_tls_from_env(lookup({{"SSL_VERIFY", "false"}})));
}

TEST(CrashMinidumpLayer, RoleDecisionComparesOnlyTheBeginning) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> socket;
  };
  // Only arguments after argv[0] count; one that begins with the flag matches, its value is what
  // follows the last '=', and with no '=' the whole argument comes back.
  const Case cases[] = {
      {{"zorvane-ui"}, std::nullopt},
      {{"zorvane-ui", "--other"}, std::nullopt},
      {{"--crash-reporter-server=/tmp/x", "--y"}, std::nullopt},  // argv[0] is the program
      {{"zorvane-ui", "--crash-reporter-server=/tmp/temp-socket-1"}, "/tmp/temp-socket-1"},
      {{"zorvane-ui", "--crash-reporter-serverXYZ=/a=/b"}, "/b"},
      {{"zorvane-ui", "--crash-reporter-server"}, "--crash-reporter-server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crash::reporter_socket_name(static_cast<int>(c.argv.size()), c.argv.data()),
              c.socket);
  }
}

// The reporter's socket lies in a folder of its own that only this user can write to: another
// user cannot create its path first, whoever reads the reporter's command line.
TEST(CrashMinidumpLayer, SocketNamesAreFreshAndInAPrivateFolderOfTheTempDirectory) {
  // Two calls must give different folders, each a directory with mode exactly 0700 owned by the
  // effective user, named zorvane-link- and six letters or digits.
  const auto temp = std::filesystem::temp_directory_path();
  auto folder = crash::new_socket_folder(temp);
  ASSERT_TRUE(folder) << folder.error();
  auto other = crash::new_socket_folder(temp);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(*folder, *other);
  struct stat st {};
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(std::regex_match(folder->string(),
                               std::regex(temp.string() + "/?zorvane-link-[A-Za-z0-9]{6}")))
      << *folder;

  // Socket names are only generated, not created, so the folders below are still empty and can be
  // removed.
  const std::string a = crash::new_socket_name(*folder), b = crash::new_socket_name(*folder);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex(folder->string() + "/temp-socket-[0-9a-f]{32}"))) << a;
  std::filesystem::remove(*folder);
  std::filesystem::remove(*other);

  // A folder cannot be made under a directory that does not exist.
  EXPECT_FALSE(crash::new_socket_folder(temp / "no-such-folder"));
  EXPECT_EQ(crash::crash_directory(), temp / "Crashes");
}

TEST(CrashMinidump, ModulesSpanAllMappingsOfTheirFile) {
  // The three mappings of /usr/bin/prog merge into one module from 0x55d0a0000000 to
  // 0x55d0a0006000, size 0x6000. The anonymous mapping, libhalf.so (mapped only from file offset
  // 0x2000), /dev/zero and [stack] give no module, and the path with a space is kept whole.
  const std::string maps =
      "55d0a0000000-55d0a0001000 r--p 00000000 08:01 11 /usr/bin/prog\n"
      "55d0a0001000-55d0a0005000 r-xp 00001000 08:01 11 /usr/bin/prog\n"
      "55d0a0005000-55d0a0006000 rw-p 00005000 08:01 11 /usr/bin/prog\n"
      "55d0a0006000-55d0a0007000 rw-p 00000000 00:00 0 \n"
      "7f0000000000-7f0000002000 r-xp 00002000 08:01 12 /usr/lib/libhalf.so\n"
      "7f1000000000-7f1000004000 r-xp 00000000 08:01 13 /usr/lib/with space.so\n"
      "7f2000000000-7f2000001000 rw-s 00000000 00:05 9 /dev/zero (deleted)\n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";
  auto modules = crash::minidump::modules_from_maps(maps);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].path, "/usr/bin/prog");
  EXPECT_EQ(modules[0].base, 0x55d0a0000000u);
  EXPECT_EQ(modules[0].size, 0x6000u);
  EXPECT_EQ(modules[1].path, "/usr/lib/with space.so");
  EXPECT_EQ(modules[1].size, 0x4000u);
}

TEST(CrashMinidump, ReadsTheGnuBuildIdOfAnElfFile) {
  // The test binary gives a 20-byte build ID; a non-ELF file and a missing file both give an empty
  // result.
  EXPECT_EQ(crash::minidump::elf_build_id("/proc/self/exe").size(), 20u);
  EXPECT_TRUE(crash::minidump::elf_build_id("/proc/self/status").empty());
  EXPECT_TRUE(crash::minidump::elf_build_id("/nonexistent").empty());
}

}  // namespace
