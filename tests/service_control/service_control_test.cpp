// The service-control logic against in-memory fakes of the two system interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "app/service_control/service_control.hpp"

namespace {

namespace sc = zorvane_ui::service_control;

// Fails the step it is told to, with the code it is told to, and records every handle.
class FakeManager : public sc::ServiceManagerApi {
 public:
  // When one of these is set, that step fails and leaves it as the last-error code; when it is
  // unset, the step succeeds.
  std::optional<std::uint32_t> manager_error, service_error, query_error;
  // What OpenSCManagerW returns on failure; one case sets every bit, and the expected result is
  // still an error with no handle closed.
  sc::ScHandle failed_manager_value = 0;
  // 4 is the state the table expects to read as running.
  std::uint32_t state = 4;
  // Keyed by HRESULT, so the code under test must convert Win32 codes before asking for text; an
  // unknown code yields nullopt, and the last entry holds only blanks.
  std::map<std::uint32_t, std::string> messages{
      {0x80070005, "Access is denied.\r\n"},
      {0x80070006, "The handle is invalid.\r\n"},
      {0x80070424, "The specified service does not exist as an installed service.\r\n"},
      {0x80070431, " \t\r\n"},
  };
  // Handles in call order; the test compares them in order and as sorted multisets.
  std::vector<sc::ScHandle> opened, closed;
  std::string service_name;

  sc::ScHandle OpenSCManagerW() override {
    if (manager_error) return fail(*manager_error, failed_manager_value);
    return open(0x10);
  }
  sc::ScHandle OpenServiceW(sc::ScHandle manager, std::string_view name) override {
    EXPECT_EQ(manager, 0x10u);
    service_name = name;
    if (service_error) return fail(*service_error, 0);
    return open(0x20);
  }
  bool QueryServiceStatus(sc::ScHandle service, std::uint32_t& current) override {
    EXPECT_EQ(service, 0x20u);
    // fail returns 0 here, so the comparison turns it into false.
    if (query_error) return fail(*query_error, 0) != 0;
    current = state;
    last_ = 0;
    return true;
  }
  void CloseServiceHandle(sc::ScHandle h) override {
    // The query-fails case expects the text for code 6, so it passes only if the code under test
    // reads the last error before closing any handle.
    last_ = 12345;  // closing may overwrite the thread's last error
    closed.push_back(h);
  }
  std::uint32_t GetLastError() override { return last_; }
  std::optional<std::string> FormatMessageW(std::uint32_t hresult) override {
    // nullopt when no text is known for the code.
    auto it = messages.find(hresult);
    if (it == messages.end()) return std::nullopt;
    return it->second;
  }

 private:
  sc::ScHandle open(sc::ScHandle h) {
    opened.push_back(h);
    return h;
  }
  sc::ScHandle fail(std::uint32_t code, sc::ScHandle value) {
    last_ = code;
    return value;
  }
  std::uint32_t last_ = 0;
};

TEST(QueryServiceStatus, EachStepAndCode) {
  struct Case {
    const char* what;
    void (*setup)(FakeManager&);
    std::string result;  // "!" prefix: the error text
    std::vector<sc::ScHandle> closed;
  };
  // The expected closing order is the service handle (0x20) before the manager (0x10); states 1 to
  // 4 have names, other numbers read as unknown, and 1060 is reported as a result rather than an
  // error.
  const Case cases[] = {
      {"running", [](FakeManager& f) { f.state = 4; }, "running", {0x20, 0x10}},
      {"stopped", [](FakeManager& f) { f.state = 1; }, "stopped", {0x20, 0x10}},
      {"start pending", [](FakeManager& f) { f.state = 2; }, "start_pending", {0x20, 0x10}},
      {"stop pending", [](FakeManager& f) { f.state = 3; }, "stop_pending", {0x20, 0x10}},
      {"continue pending", [](FakeManager& f) { f.state = 5; }, "unknown", {0x20, 0x10}},
      {"pause pending", [](FakeManager& f) { f.state = 6; }, "unknown", {0x20, 0x10}},
      {"paused", [](FakeManager& f) { f.state = 7; }, "unknown", {0x20, 0x10}},
      {"zero", [](FakeManager& f) { f.state = 0; }, "unknown", {0x20, 0x10}},
      {"not installed", [](FakeManager& f) { f.service_error = 1060; }, "not_installed", {0x10}},
      {"manager access denied",
       [](FakeManager& f) { f.manager_error = 5; },
       "!OpenSCManager: Access is denied. (0x80070005)",
       {}},
      {"manager gives the invalid value",
       [](FakeManager& f) {
         // Code 6 together with an all-ones handle value.
         f.manager_error = 6;
         f.failed_manager_value = ~sc::ScHandle{0};
       },
       "!OpenSCManager: The handle is invalid. (0x80070006)",
       {}},
      {"service access denied",
       [](FakeManager& f) { f.service_error = 5; },
       "!OpenService: Access is denied. (0x80070005)",
       {0x10}},
      {"code without a text",
       [](FakeManager& f) { f.service_error = 1234; },
       "!OpenService: (0x800704D2)",
       {0x10}},
      {"text of blanks only",
       [](FakeManager& f) { f.service_error = 1073; },
       "!OpenService: (0x80070431)",
       {0x10}},
      {"high bits of the code dropped",
       [](FakeManager& f) { f.service_error = 0x00120424; },
       "not_installed",
       {0x10}},
      {"query fails",
       [](FakeManager& f) { f.query_error = 6; },
       "!QueryServiceStatus: The handle is invalid. (0x80070006)",
       {0x20, 0x10}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so no state leaks between cases.
    FakeManager fake;
    c.setup(fake);
    auto r = sc::query_service_status(fake);
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.result.substr(1)) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, c.result) << c.what;
    }
    EXPECT_EQ(fake.closed, c.closed) << c.what << ": every opened handle closed once, in order";
    auto opened = fake.opened;
    // After sorting, equality means every opened handle was closed exactly once: a leaked or
    // doubly closed handle would make the lists differ.
    std::sort(opened.begin(), opened.end());
    auto closed = fake.closed;
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened, closed) << c.what;
    // The name stays empty when OpenSCManagerW failed before any service was opened.
    if (!fake.service_name.empty()) {
      EXPECT_EQ(fake.service_name, "ZorvaneSvc");
    }
  }
}

TEST(WindowsErrorText, Hresults) {
  // The Win32 code goes into the low 16 bits of 0x80070000: 1060 is 0x424, giving 0x80070424; the
  // case that drops high bits relies on the same masking.
  EXPECT_EQ(sc::hresult_from_win32(1060), 0x80070424u);
  EXPECT_EQ(sc::hresult_from_win32(0), 0u);
  // A value that is already an HRESULT comes back unchanged, while 0 stays 0.
  EXPECT_EQ(sc::hresult_from_win32(0x80070005), 0x80070005u);  // already an HRESULT
  FakeManager fake;
  // With no message text, only the code appears, in eight hex digits: 0xABC becomes (0x80070ABC).
  EXPECT_EQ(sc::windows_error_text(fake, 0), "(0x00000000)");
  EXPECT_EQ(sc::windows_error_text(fake, 0xABC), "(0x80070ABC)");
}

// The system's message keeps its inner line breaks and loses only the trailing blanks.
TEST(OsErrorText, SystemMessageWithoutItsLineBreak) {
  struct Case {
    const char* message;
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"The system cannot find the file specified.\r\n", 2,
       "The system cannot find the file specified. (os error 2)"},
      {"Access is denied. \r\n", 5, "Access is denied. (os error 5)"},
      {"First line.\r\nSecond line.\r\n", 13, "First line.\r\nSecond line. (os error 13)"},
      {"No break at the end", 122, "No break at the end (os error 122)"},
  };
  // Trailing CR LF and blanks are removed, inner line breaks stay, and the code is appended as (os
  // error N).
  for (const auto& c : cases) EXPECT_EQ(sc::os_error_text(c.message, c.code), c.text) << c.code;
}

class FakeShell : public sc::ShellApi {
 public:
  // The default executable path; the cases change it to test failures of the path lookup.
  std::expected<std::string, std::string> exe = std::string("C:\\Program Files\\Zorvane\\ui.exe");
  std::set<std::string> existing;
  // Default 42; the table shows that any result up to and including 32 is a failure and 33 is a
  // success.
  std::intptr_t result = 42;
  struct Call {
    std::string verb, file, parameters;
  };
  std::vector<Call> calls;
  std::vector<std::string> queried;

  std::expected<std::string, std::string> GetModuleFileNameW() override { return exe; }
  std::string GetSystemDirectoryW() override { return "C:\\Windows\\system32"; }
  // Records every queried path, so a test can check exactly which form of the path was checked for
  // existence.
  bool GetFileAttributesExW(const std::string& path) override {
    queried.push_back(path);
    return existing.contains(path);
  }
  // A native unit that no text can hold (0xFF here) reads as U+FFFD.
  std::string path_text(const std::string& path) const override {
    std::string text;
    for (const char c : path) {
      if (c == '\xFF') {
        text += "\uFFFD";
      } else {
        text.push_back(c);
      }
    }
    return text;
  }
  std::intptr_t ShellExecuteW(std::string_view verb, const std::string& file,
                              const std::string& parameters) override {
    calls.push_back({std::string(verb), file, parameters});
    return result;
  }
  char path_separator() const override { return '\\'; }
};

TEST(RunSidecarElevated, PathsAndResults) {
  const std::string sidecar = "C:\\Program Files\\Zorvane\\zorvane.exe";
  struct Case {
    const char* what;
    void (*setup)(FakeShell&);
    std::string error;  // empty: success
    bool launched;
  };
  // The first 25 characters of the default path are its directory with the trailing backslash, so
  // this marks the sidecar beside the executable as present.
  const Case cases[] = {
      {"launched", [](FakeShell& s) { s.existing.insert(s.exe->substr(0, 25) + "zorvane.exe"); },
       "", true},
      {"sidecar missing", [](FakeShell&) {},
       "sidecar not found at C:\\Program Files\\Zorvane\\zorvane.exe", false},
      {"elevation declined",
       [](FakeShell& s) {
         s.existing.insert(s.exe->substr(0, 25) + "zorvane.exe");
         // A result of 5 means the launch was attempted but failed, so the call is still recorded.
         s.result = 5;
       },
       "ShellExecuteW failed (code: 5)", true},
      {"32 is a failure",
       [](FakeShell& s) {
         s.existing.insert(s.exe->substr(0, 25) + "zorvane.exe");
         s.result = 32;
       },
       "ShellExecuteW failed (code: 32)", true},
      {"33 is a success",
       [](FakeShell& s) {
         s.existing.insert(s.exe->substr(0, 25) + "zorvane.exe");
         s.result = 33;
       },
       "", true},
      {"no executable path",
       [](FakeShell& s) {
         // As the Windows call builds it, from the system's message with its CR LF.
         s.exe = std::unexpected(
             sc::os_error_text("The system cannot find the file specified.\r\n", 2));
       },
       "current_exe: The system cannot find the file specified. (os error 2)", false},
      {"no directory", [](FakeShell& s) { s.exe = std::string("ui.exe"); }, "no parent directory",
       false},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    c.setup(shell);
    // Each case starts a fresh shell and asks for the sidecar to be launched with the verb
    // install.
    auto r = sc::run_sidecar_elevated(shell, "install");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // The table's launched flag fixes whether exactly one launch happened or none.
    ASSERT_EQ(shell.calls.size(), c.launched ? 1u : 0u) << c.what;
    if (c.launched) {
      EXPECT_EQ(shell.calls[0].verb, "runas");
      EXPECT_EQ(shell.calls[0].file, sidecar);
      EXPECT_EQ(shell.calls[0].parameters, "install");
    }
  }
}

// The existence query gets the system's own path; only the message and the launch get its text.
TEST(RunSidecarElevated, ExistenceCheckedOnTheNativePath) {
  // A native path holding a 0xFF unit, which path_text turns into U+FFFD.
  const std::string native_sidecar = "C:\\Z\xFFne\\zorvane.exe";
  struct Case {
    const char* what;
    bool exists;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"present", true, ""},
      {"missing", false, "sidecar not found at C:\\Z\uFFFDne\\zorvane.exe"},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    shell.exe = std::string("C:\\Z\xFFne\\ui.exe");
    if (c.exists) shell.existing.insert(native_sidecar);
    auto r = sc::run_sidecar_elevated(shell, "start");
    // Exactly one existence query, made with the raw native path rather than its text form.
    EXPECT_EQ(shell.queried, std::vector<std::string>{native_sidecar}) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      ASSERT_EQ(shell.calls.size(), 1u) << c.what;
      // The launch gets the text form of the path, with U+FFFD in place of the unit.
      EXPECT_EQ(shell.calls[0].file, "C:\\Z\uFFFDne\\zorvane.exe") << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      EXPECT_TRUE(shell.calls.empty()) << c.what;
    }
  }
}

TEST(StopService, ToolByItsFullSystemPath) {
  FakeShell shell;
  // The tool's path is built from GetSystemDirectoryW plus sc.exe, and the launch is elevated with
  // the runas verb.
  ASSERT_TRUE(sc::stop_service(shell).has_value());
  ASSERT_EQ(shell.calls.size(), 1u);
  EXPECT_EQ(shell.calls[0].verb, "runas");
  EXPECT_EQ(shell.calls[0].file, "C:\\Windows\\system32\\sc.exe");
  EXPECT_EQ(shell.calls[0].parameters, "stop ZorvaneSvc");
  // 2 is at or below 32, so this same launch now reports a failure with its code.
  shell.result = 2;
  auto r = sc::stop_service(shell);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ShellExecuteW failed (code: 2)");
}

}  // namespace
