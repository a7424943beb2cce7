// Text, paths and the environment on POSIX.
#include <signal.h>
#include <stdlib.h>

#include <cstring>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

extern char** environ;

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

// ---- Text and paths ------------------------------------------------------

fs::path path_from_utf8(const std::string& text) { return fs::path(text); }

std::string path_to_utf8(const fs::path& path) {
  return utf8_lossy(path.native());
}

std::optional<std::string> path_to_utf8_strict(const fs::path& p) {
  if (!utf8_valid(p.native())) return std::nullopt;
  return p.native();
}

std::vector<std::string> init_process(int argc, char** argv) {
  // A write to a vanished peer must fail with EPIPE, not end the process.
  // Cannot fail for a valid signal number.
  (void)::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD is inherited from some launchers; it would let the
  // system reap a hand-off child before its status is collected.
  // Cannot fail for a valid signal number.
  (void)::signal(SIGCHLD, SIG_DFL);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::string last_error_text(const std::string& what) {
  return step_error(what, errno);
}

// ---- Environment ---------------------------------------------------------

// The program never changes its environment (only tests do, before they
// start threads), so reading it from several threads is safe.
std::optional<std::string> get_env(const std::string& name) {
  const char* v = ::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (!v) return std::nullopt;
  std::string value(v);
  if (!utf8_valid(value)) return std::nullopt;
  return value;
}

bool set_env(const std::string& name, const std::string& value,
             std::string* err) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): see get_env
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    set_err(err, step_error("setenv(" + name + ")", errno));
    return false;
  }
  detail::environment_changed();
  return true;
}

bool unset_env(const std::string& name) {
  bool done = ::unsetenv(name.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
  detail::environment_changed();
  return done;
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    vars.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)),
                      std::string(eq + 1));
  }
  return vars;
}

std::optional<fs::path> user_data_dir(std::string* why) {
  auto xdg = get_env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') return fs::path(*xdg);
  auto home = get_env("HOME");
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share";
  if (why) *why = "neither XDG_DATA_HOME nor HOME is set";
  return std::nullopt;
}

std::optional<std::string> user_home_dir() { return get_env("HOME"); }
}  // namespace zelk::platform
