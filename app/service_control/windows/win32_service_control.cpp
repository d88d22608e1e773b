// The real service control manager and ShellExecuteW. Built only for Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Order matters: the shell and service headers need windows.h first.
#include <shellapi.h>
#include <winsvc.h>

#include <string>
#include <vector>

#include "app/service_control/service_control.hpp"

namespace zorvane_ui::service_control {

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call, with no output buffer, returns how many
// wide characters are needed, and the second fills a string of exactly that size. Empty input
// returns early, because a zero-length call reports 0, which is also the failure value.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Unpaired surrogates become U+FFFD (no WC_ERR_INVALID_CHARS).
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The same two-pass pattern as widen, with the measured size counted in UTF-8 bytes instead of
  // wide characters.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW allocates the text itself and stores its
// pointer through the buffer argument, hence the cast of &buffer. The text is narrowed first and
// then released with LocalFree. An id with no system text gives nullopt.
std::optional<std::string> system_message(DWORD id) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, id, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return std::nullopt;
  std::string text = narrow(std::wstring_view(buffer, n));
  ::LocalFree(buffer);
  return text;
}

}  // namespace

// Looks up the system text for the code, or uses an empty string when there is none, and passes it
// with the code to the two-argument overload.
std::string os_error_text(std::uint32_t code) {
  return os_error_text(system_message(code).value_or(""), code);
}

namespace {

// Forwards each ServiceManagerApi call to the Win32 function of the same name, casting the opaque
// ScHandle to and from SC_HANDLE. Only connect and query-status rights are requested, so these
// handles can read a service's state but cannot control it.
class Win32ServiceManager : public ServiceManagerApi {
 public:
  ScHandle OpenSCManagerW() override {
    return reinterpret_cast<ScHandle>(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  }
  ScHandle OpenServiceW(ScHandle manager, std::string_view service_name) override {
    const std::wstring name = widen(service_name);
    return reinterpret_cast<ScHandle>(
        ::OpenServiceW(reinterpret_cast<SC_HANDLE>(manager), name.c_str(), SERVICE_QUERY_STATUS));
  }
  // On failure current_state is left untouched and false is returned, so the caller reads the
  // reason through GetLastError.
  bool QueryServiceStatus(ScHandle service, std::uint32_t& current_state) override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(reinterpret_cast<SC_HANDLE>(service), &status)) return false;
    current_state = status.dwCurrentState;
    return true;
  }
  void CloseServiceHandle(ScHandle handle) override {
    ::CloseServiceHandle(reinterpret_cast<SC_HANDLE>(handle));
  }
  std::uint32_t GetLastError() override { return ::GetLastError(); }
  std::optional<std::string> FormatMessageW(std::uint32_t hresult) override {
    return system_message(hresult);
  }
};

class Win32Shell : public ShellApi {
 public:
  // SetLastError(0) comes first so that a stale error code is not read as truncation. A result
  // that fills the whole buffer, or sets ERROR_INSUFFICIENT_BUFFER, means the path was cut off.
  // The buffer then doubles: 260, 520, and so on up to 33280, where a further truncation is
  // reported as an error.
  std::expected<NativePath, std::string> GetModuleFileNameW() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      ::SetLastError(0);
      const DWORD n =
          ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      const DWORD code = ::GetLastError();
      if (n == 0) return std::unexpected(os_error_text(code));
      if (n < buffer.size() && code != ERROR_INSUFFICIENT_BUFFER) {
        return NativePath(buffer.data(), n);
      }
      if (buffer.size() >= 0x8000) {  // longer than any path Windows allows
        return std::unexpected(os_error_text(ERROR_INSUFFICIENT_BUFFER));
      }
      buffer.resize(buffer.size() * 2);
    }
  }
  // When the buffer is too small, GetSystemDirectoryW returns the size it needs, so the buffer
  // grows to that size once. A call that fails outright falls back to the fixed default path.
  std::string GetSystemDirectoryW() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      const UINT n = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
      if (n == 0) return "C:\\Windows\\System32";
      if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
      buffer.resize(n + 1);
    }
  }
  // Only whether the attribute query succeeded is returned, which means the path could be reached;
  // the attributes themselves are discarded.
  bool GetFileAttributesExW(const NativePath& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
  }
  std::string path_text(const NativePath& path) const override { return narrow(path); }
  // Runs with no owner window and a hidden window. The HINSTANCE result is returned as an integer,
  // and Win32 documents values above 32 as success.
  std::intptr_t ShellExecuteW(std::string_view verb, const std::string& file,
                              const std::string& parameters) override {
    const std::wstring v = widen(verb), f = widen(file), p = widen(parameters);
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, v.c_str(), f.c_str(), p.c_str(), nullptr, SW_HIDE);
    return reinterpret_cast<std::intptr_t>(result);
  }
  char path_separator() const override { return '\\'; }
};

}  // namespace

// The function-local static makes one shared instance, constructed on the first call; C++
// initialises it thread-safely.
ServiceManagerApi& system_service_manager() {
  static Win32ServiceManager manager;
  return manager;
}

ShellApi& system_shell() {
  static Win32Shell shell;
  return shell;
}

}  // namespace zorvane_ui::service_control
