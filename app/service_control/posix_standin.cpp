/*
 * Implements both system interfaces without a Windows service control manager. Handles are numbers
 * in a process-wide, mutex-guarded map from handle to path. A manager handle names the services
 * directory and a service handle names its state file, so OpenServiceW needs a handle from
 * OpenSCManagerW, and QueryServiceStatus needs one from OpenServiceW. Failures store a Windows
 * code in a per-thread variable that GetLastError returns. Programs start through posix_spawn.
 */
#include "app/service_control/posix_standin.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvane_ui::service_control {

namespace {

// Windows error codes the stand-in reports, with the system's texts for them.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorBadFormat = 11;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;

// This is per thread, like the system's last error; successful calls leave it unchanged.
thread_local std::uint32_t last_error = 0;

// Open handles: the manager handle names the directory, a service handle its state file.
std::mutex handles_mutex;
std::map<ScHandle, std::filesystem::path> handles;
// Handles count up from 0x100 in steps of four, keeping them clear of 0, which callers read as
// failure.
ScHandle next_handle = 0x100;

ScHandle open_handle(std::filesystem::path path) {
  std::lock_guard lock(handles_mutex);
  const ScHandle h = next_handle;
  next_handle += 4;
  handles.emplace(h, std::move(path));
  return h;
}

// Returns a copy, so the path stays usable after the lock is released or the handle is closed.
std::optional<std::filesystem::path> handle_path(ScHandle h) {
  std::lock_guard lock(handles_mutex);
  auto it = handles.find(h);
  if (it == handles.end()) return std::nullopt;
  return it->second;
}

}  // namespace

PosixServiceManager::PosixServiceManager()
    : dir_(std::filesystem::temp_directory_path() / "zorvane-services") {}

PosixServiceManager::PosixServiceManager(std::filesystem::path services_dir)
    : dir_(std::move(services_dir)) {}

ScHandle PosixServiceManager::OpenSCManagerW() {
  return open_handle(dir_);
}

ScHandle PosixServiceManager::OpenServiceW(ScHandle manager, std::string_view service_name) {
  auto dir = handle_path(manager);
  if (!dir) {
    last_error = kErrorInvalidHandle;
    return 0;
  }
  const auto file = *dir / std::string(service_name);
  // Only existence and readability are checked here; the contents are read by QueryServiceStatus.
  // A missing file gives the does-not-exist code, which query_service_status reports as
  // not_installed.
  if (::access(file.c_str(), R_OK) != 0) {
    last_error = errno == EACCES ? kErrorAccessDenied : kErrorServiceDoesNotExist;
    return 0;
  }
  return open_handle(file);
}

bool PosixServiceManager::QueryServiceStatus(ScHandle service, std::uint32_t& current_state) {
  auto file = handle_path(service);
  if (!file) {
    last_error = kErrorInvalidHandle;
    return false;
  }
  std::ifstream in(*file);
  unsigned long state = 0;
  // The first number in the file is the state. An unreadable file, text that is not a number, or a
  // value over 32 bits all fail with invalid data.
  if (!(in >> state) || state > 0xFFFFFFFFul) {
    last_error = kErrorInvalidData;
    return false;
  }
  current_state = static_cast<std::uint32_t>(state);
  return true;
}

void PosixServiceManager::CloseServiceHandle(ScHandle handle) {
  std::lock_guard lock(handles_mutex);
  handles.erase(handle);
}

std::uint32_t PosixServiceManager::GetLastError() {
  return last_error;
}

std::optional<std::string> PosixServiceManager::FormatMessageW(std::uint32_t hresult) {
  // Only HRESULTs of the form hresult_from_win32 builds are looked up, by their low half; for
  // example, 0x80070005 gives the access-denied text.
  if ((hresult & 0xFFFF0000u) != 0x80070000u) return std::nullopt;
  switch (hresult & 0xFFFF) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.\r\n";
    case kErrorAccessDenied:
      return "Access is denied.\r\n";
    case kErrorInvalidHandle:
      return "The handle is invalid.\r\n";
    case kErrorInvalidData:
      return "The data is invalid.\r\n";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.\r\n";
    default:
      return std::nullopt;
  }
}

std::expected<NativePath, std::string> PosixShell::GetModuleFileNameW() {
  std::vector<char> buffer(256);
  for (;;) {
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // may be cut off, so it is read again into a buffer twice the size: 256, 512, 1024 bytes and
    // so on.
    const auto n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      const int code = errno;
      return std::unexpected(os_error_text(std::strerror(code), static_cast<std::uint32_t>(code)));
    }
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string PosixShell::GetSystemDirectoryW() {
  auto exe = GetModuleFileNameW();
  if (!exe) return "/nonexistent";
  const auto last = exe->find_last_of('/');
  // "/opt/z/ui" gives "/opt/z". An executable directly under / gives "", from which stop_service
  // builds "/sc.exe".
  return last == std::string::npos || last == 0 ? std::string() : exe->substr(0, last);
}

bool PosixShell::GetFileAttributesExW(const NativePath& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::intptr_t PosixShell::ShellExecuteW(std::string_view /*verb*/, const std::string& file,
                                        const std::string& parameters) {
  // Splitting uses whitespace with no quoting, so "stop ZorvaneSvc" becomes two arguments after
  // the file name in argv[0].
  std::vector<std::string> args{file};
  std::istringstream words(parameters);
  for (std::string word; words >> word;) args.push_back(word);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawn takes file as a path and does not search PATH.
  const int rc = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Each failure maps to a code of 32 or below, which run_elevated reports as a failed launch.
  switch (rc) {
    case 0:
      break;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOEXEC:
      return kErrorBadFormat;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return 31;  // SE_ERR_NOASSOC: the program could not be started
  }
  // Nobody waits for the program; reap it so that it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Any value above 32 counts as started for run_elevated.
  return 42;
}

ServiceManagerApi& system_service_manager() {
  static PosixServiceManager manager;
  return manager;
}

ShellApi& system_shell() {
  static PosixShell shell;
  return shell;
}

}  // namespace zorvane_ui::service_control
