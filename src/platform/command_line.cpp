/*
 * Builds each result by appending to one UTF-16 string from left to right; arguments and variables
 * arrive as UTF-8, so only the executable path needs a choice of conversion.
 */
#include "platform/command_line.h"

#include "platform/platform.h"
#include "platform/utf8.h"

namespace zelk::platform {

namespace fs = std::filesystem;

namespace {

// Windows paths are UTF-16 already and are taken unit for unit; elsewhere
// the path's bytes are UTF-8.
void append_path_utf16(std::u16string* out, const fs::path& path) {
  // Outside a template both branches must still compile on every platform, though only one is
  // kept.
  if constexpr (sizeof(fs::path::value_type) == sizeof(char16_t)) {
    const auto& native = path.native();
    // Copying by iterators converts each wchar_t to char16_t; the two string types do not mix
    // directly.
    out->append(native.begin(), native.end());
  } else {
    append_utf16(out, path_to_utf8(path));
  }
}

}  // namespace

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
  // This NUL counts in size(): exe a with argument b gives 8 units.
  cmd += u'\0';
  return cmd;
}

std::optional<std::u16string> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  if (vars.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : vars) {
    append_utf16(&block, name);
    block += u'=';
    append_utf16(&block, value);
    block += u'\0';
  }
  // A=1 alone yields 5 units, the last being this empty entry that ends the block.
  block += u'\0';
  return block;
}

}  // namespace zelk::platform
