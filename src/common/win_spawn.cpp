#include "win_spawn.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "env_cached.h"
#include "platform/platform.h"

namespace zelk {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence at s[*i]; an ill-formed byte becomes U+FFFD
// and is skipped alone.
char32_t decode_utf8(std::string_view s, std::size_t* i) {
  auto byte = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  unsigned c = byte(*i);
  std::size_t need = 0;
  char32_t cp = 0, min = 0;
  if (c < 0x80) {
    ++*i;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++*i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned b = byte(*i + k);
    if ((b & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return 0xFFFD;
  }
  *i += need + 1;
  return cp;
}

void append_utf16(std::u16string* out, std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = decode_utf8(utf8, &i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out += static_cast<char16_t>(0xD800 + (cp >> 10));
      *out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out += static_cast<char16_t>(cp);
    }
  }
}

// Windows paths are UTF-16 already and are taken unit for unit; elsewhere
// the path's bytes are UTF-8.
void append_path_utf16(std::u16string* out, const fs::path& path) {
  if constexpr (sizeof(fs::path::value_type) == sizeof(char16_t)) {
    const auto& native = path.native();
    out->append(native.begin(), native.end());
  } else {
    append_utf16(out, platform::path_to_utf8(path));
  }
}

// The last parse of the installed-plugins file, kept while the file stays
// the same. Several poll loops may share one process.
struct PluginsCache {
  std::mutex mu;
  bool valid = false;
  fs::path file;
  platform::FileState state;
  std::optional<std::string> install_dir;
};

PluginsCache& plugins_cache() {
  static PluginsCache cache;
  return cache;
}

std::optional<std::string> cached_install_dir(const fs::path& file) {
  PluginsCache& cache = plugins_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  // The state is taken before the read: a change during the read then shows
  // as a difference at the next call instead of being missed.
  auto state = platform::file_state(file);
  if (!state) {
    cache.valid = false;
    return std::nullopt;
  }
  if (cache.valid && cache.file == file && cache.state == *state) {
    return cache.install_dir;
  }
  auto text = read_file_shared(file);
  if (!text) {
    cache.valid = false;  // a passing failure (the host writing it) is retried
    return std::nullopt;
  }
  cache.valid = true;
  cache.file = file;
  cache.state = *state;
  cache.install_dir = install_path_from_json(*text);
  return cache.install_dir;
}

}  // namespace

std::optional<fs::path> installed_plugins_path() {
  // Asked every cycle by the hand-off check; a relative profile follows the
  // working directory and is worked out anew.
  static EnvCached<std::optional<fs::path>> cached;
  return cached.get(
      []() -> std::optional<fs::path> {
        auto profile = user_profile_dir();
        if (!profile) return std::nullopt;
        return platform::path_from_utf8(*profile) / ".claude" / "plugins" /
               "installed_plugins.json";
      },
      [](const std::optional<fs::path>& file) {
        return !file || file->is_absolute();
      });
}

std::optional<std::string> install_path_from_json(std::string_view text) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("drav@hubfold");
  if (entries == plugins->end() || !entries->is_array() || entries->empty())
    return std::nullopt;
  const auto& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

namespace {

// The installed executable with its file state, or nothing.
std::optional<std::pair<fs::path, platform::FileState>> installed_listener() {
  auto file = installed_plugins_path();
  if (!file) return std::nullopt;
  auto dir = cached_install_dir(*file);
  if (!dir) return std::nullopt;
  fs::path exe = platform::path_from_utf8(*dir) / kListenerExeName;
  auto state = platform::file_state(exe);
  if (!state) return std::nullopt;
  return std::make_pair(std::move(exe), *state);
}

// Whether the installed executable is the running one, settled again only
// when its path or file changes: resolving both paths every cycle would
// cost an idle listener more than the rest of its cycle.
struct SameExeCache {
  std::mutex mu;
  std::optional<std::pair<fs::path, platform::FileState>> installed;
  bool same = false;
};

}  // namespace

std::optional<fs::path> find_installed_listener() {
  auto found = installed_listener();
  if (!found) return std::nullopt;
  return found->first;
}

std::optional<fs::path> find_handoff_target() {
  auto installed = installed_listener();
  if (!installed) return std::nullopt;
  // Asked once: a running program's own path does not change, and the
  // check runs every cycle.
  static const std::optional<fs::path> running = platform::current_exe_path();
  if (!running) return std::nullopt;
  static SameExeCache cache;
  bool same;
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.installed != installed) {
      cache.same = same_executable(*running, installed->first);
      cache.installed = installed;
    }
    same = cache.same;
  }
  if (same) return std::nullopt;
  return installed->first;
}

bool same_executable(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto ra = resolved_path(a);
  if (!ra) return false;
  auto rb = resolved_path(b);
  return rb && *ra == *rb;
}

std::u16string build_command_line(const fs::path& exe,
                                  const std::vector<std::string>& args) {
  std::u16string cmd = u"\"";
  append_path_utf16(&cmd, exe);
  cmd += u'"';
  for (const auto& arg : args) {
    cmd += u" \"";
    append_utf16(&cmd, arg);
    cmd += u'"';
  }
  cmd += u'\0';
  return cmd;
}

std::optional<std::u16string> build_environment_block(const EnvVars& vars) {
  if (vars.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : vars) {
    append_utf16(&block, name);
    block += u'=';
    append_utf16(&block, value);
    block += u'\0';
  }
  block += u'\0';
  return block;
}

}  // namespace zelk
