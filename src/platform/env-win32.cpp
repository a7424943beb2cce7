// Text, paths and the environment on Windows.
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cwchar>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/text_split.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

// ---- Text and paths ------------------------------------------------------

fs::path path_from_utf8(const std::string& text) {
  return fs::path(widen(text));
}

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

std::optional<std::string> path_to_utf8_strict(const fs::path& p) {
  return narrow_strict(p.native());
}

// The C runtime's argv is in the ANSI code page: the wide command line is
// read instead.
std::vector<std::string> init_process(int /*argc*/, char** /*argv*/) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Split here rather than by CommandLineToArgvW: that lives in shell32,
  // which loads user32 and gdi32, and a console process with those loaded
  // never sees the sign-out and shutdown events.
  return split_command_line(narrow(::GetCommandLineW()));
}

std::string last_error_text(const std::string& what) {
  return step_error(what, ::GetLastError());
}

// ---- Environment ---------------------------------------------------------

std::vector<std::wstring> win32::environment_entries() {
  std::vector<std::wstring> entries;
  LPWCH block = ::GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1)
    entries.emplace_back(p);
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::wstring_view win32::entry_name(std::wstring_view entry) {
  auto eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool win32::same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::string> get_env(const std::string& name) {
  auto wname = widen_strict(name);
  if (!wname || wname->empty()) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname->c_str(), buf.data(),
                                        static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;  // unset
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return narrow_strict(buf);
    }
    buf.resize(n);  // n counts the terminating NUL here
  }
}

bool set_env(const std::string& name, const std::string& value,
             std::string* err) {
  std::wstring wname = widen(name), wvalue = widen(value);
  // The CRT copy first: _wputenv_s with an empty value removes the variable,
  // also from the system block, which the second call then restores.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  bool done = ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  if (!done) {
    set_err(err, last_error_text("SetEnvironmentVariableW(" + name + ")"));
  }
  detail::environment_changed();  // the CRT copy changed either way
  return done;
}

bool unset_env(const std::string& name) {
  std::wstring wname = widen(name);
  _wputenv_s(wname.c_str(), L"");
  bool done = ::SetEnvironmentVariableW(wname.c_str(), nullptr) ||
              ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
  detail::environment_changed();
  return done;
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& entry : environment_entries()) {
    if (entry.empty() || entry[0] == L'=') continue;  // per-drive directories
    auto name = entry_name(entry);
    if (name.size() == entry.size()) continue;
    vars.emplace_back(narrow(name),
                      narrow(std::wstring_view(entry).substr(name.size() + 1)));
  }
  return vars;
}

std::optional<fs::path> user_data_dir(std::string* why) {
  if (why) *why = "no native default home on Windows";
  return std::nullopt;
}

std::optional<std::string> user_home_dir() { return get_env("USERPROFILE"); }
}  // namespace zelk::platform
