// The platform seam: what keeps a name from naming a file of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;
namespace fs = std::filesystem;

// Holds one table of file names to the rules of both systems and then to a real directory. Each
// row pairs a name with the problem text expected from the POSIX rules and from the Windows rules,
// and both sets are checked on either build, while file_name_problem must agree with the column of
// the system built for. The second test doesn't read those columns: it asks file_name_problem
// which rows to try and writes a file under each name let through.
struct Case {
  std::string name;
  std::optional<std::string> posix, win32;  // nullopt: a good name
};

// Both sides' rules on both builds; the build's own through the seam.
const std::vector<Case>& cases() {
  // The NUL row passes the length 3 because a string made from the bare literal would stop at the
  // NUL and hold just "a", a good name. "CON.<" breaks two Windows rules and expects the device
  // text, so it also pins which problem is reported first.
  static const std::vector<Case> all = {
      {"a", std::nullopt, std::nullopt},
      {"h\xc3\xa9llo w\xc3\xb6rld", std::nullopt, std::nullopt},
      {".hidden", std::nullopt, std::nullopt},
      {"a.b", std::nullopt, std::nullopt},
      {"CONX", std::nullopt, std::nullopt},
      {"COM0", std::nullopt, std::nullopt},
      {"LPT10", std::nullopt, std::nullopt},
      {"xCON", std::nullopt, std::nullopt},
      {"del\x7f", std::nullopt, std::nullopt},
      {"", "be empty", "be empty"},
      {".", "be \".\"", "be \".\""},
      {"..", "be \"..\"", "be \"..\""},
      {"a/b", "contain '/'", "contain '/'"},
      {std::string("a\0b", 3), "contain NUL", "contain NUL"},
      {"a\nb", std::nullopt, "contain a control character"},
      {"a\\b", std::nullopt, "contain '\\'"},
      {"c:x", std::nullopt, "contain ':'"},
      {"a\"b", std::nullopt, "contain '\"'"},
      {"a<b", std::nullopt, "contain '<'"},
      {"a>b", std::nullopt, "contain '>'"},
      {"a|b", std::nullopt, "contain '|'"},
      {"what?", std::nullopt, "contain '?'"},
      {"*", std::nullopt, "contain '*'"},
      {"CON", std::nullopt, "be a reserved device name"},
      {"con.txt", std::nullopt, "be a reserved device name"},
      {"Nul", std::nullopt, "be a reserved device name"},
      {"prn .x", std::nullopt, "be a reserved device name"},
      {"AUX.", std::nullopt, "be a reserved device name"},
      {"lpt9.log", std::nullopt, "be a reserved device name"},
      {"COM\u00b9", std::nullopt, "be a reserved device name"},
      {"conout$ .log", std::nullopt, "be a reserved device name"},
      {"Clock$", std::nullopt, "be a reserved device name"},
      {"CON.<", std::nullopt, "be a reserved device name"},
      {"trailing.", std::nullopt, "end with '.' or ' '"},
      {"trailing ", std::nullopt, "end with '.' or ' '"},
  };
  return all;
}

TEST(FileNameProblem, EachSidesRules) {
  for (const auto& c : cases()) {
    SCOPED_TRACE("name " + test::printable(c.name));
    EXPECT_EQ(platform::detail::posix_file_name_problem(c.name), c.posix);
    EXPECT_EQ(platform::detail::win32_file_name_problem(c.name), c.win32);
    // "a\\b" shows the choice: a good name on POSIX, "contain '\\'" on Windows.
    EXPECT_EQ(platform::file_name_problem(c.name),
              kWindows ? c.win32 : c.posix);
  }
}

// A name the seam lets through makes a file under exactly that name, which
// Windows would not do for "a." (it drops the dot) or "CON" (a device).
TEST(FileNameProblem, AGoodNameNamesItsOwnFile) {
  test::TempDir dir;
  for (const auto& c : cases()) {
    // Which rows go on depends on the build: "a\nb" and "CON" become files on POSIX and are passed
    // over on Windows.
    if (platform::file_name_problem(c.name)) continue;
    SCOPED_TRACE("name " + test::printable(c.name));
    const fs::path file = dir.path() / test::u8path(c.name);
    std::string err;
    ASSERT_TRUE(platform::write_whole_file(file, c.name, &err)) << err;
    auto names = platform::list_directory(dir.path(), &err);
    ASSERT_TRUE(names) << err;
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(platform::path_to_utf8(names->front()), c.name);
    // The next round expects a single entry in the same directory, so this one has to go first.
    ASSERT_TRUE(platform::remove_file(file, &err)) << err;
  }
}

}  // namespace
}  // namespace zelk
