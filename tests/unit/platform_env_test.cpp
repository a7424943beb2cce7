// The platform seam: text, paths and the environment.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

using test::u8path;

// ---- Text and paths
// ----------------------------------------------------------

TEST(PlatformPath, Utf8RoundTripsThroughPathsAndTheFileSystem) {
  TempDir dir;
  const std::vector<std::string> names = {
      "plain.txt", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "emoji-\xF0\x9F\x98\x80", "sp ace & 'quote'"};
  // Each name must survive both conversions in memory and also serve as a real file name, which
  // the listing below reads back.
  for (const auto& name : names) {
    fs::path p = u8path(name);
    EXPECT_EQ(platform::path_to_utf8(p), name);
    EXPECT_EQ(platform::path_to_utf8_strict(p),
              std::optional<std::string>(name));
    test::write_text(dir.path() / p, "x");
  }
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    listed.push_back(platform::path_to_utf8(entry.path().filename()));
  // A directory listing has no fixed order, so both sides are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST(PlatformPath, InvalidUnicodeIsReplacedOrRefused) {
#ifdef _WIN32
  fs::path bad(std::wstring{L'a', wchar_t(0xD800), L'b'});  // lone surrogate
#else
  // The byte FF occurs nowhere in UTF-8. The literal is split because b is a hex digit and would
  // otherwise be read as part of the escape.
  fs::path bad(
      std::string("a\xFF"
                  "b"));
#endif
  // The lenient conversion puts U+FFFD (EF BF BD) in place of the bad unit and keeps its
  // neighbours; the strict one gives no text at all.
  EXPECT_EQ(platform::path_to_utf8(bad),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::path_to_utf8_strict(bad), std::nullopt);
}

// ---- Environment
// -------------------------------------------------------------

TEST(PlatformEnv, SetGetUnsetIncludingEmptyAndNonAscii) {
  const std::string name = "ZELK_PLATFORM_TEST_VAR";
  // The empty value must stay distinct from an unset variable, and "a=b" shows that an entry is
  // split at its first equals sign only.
  for (const std::string value :
       {"v1", "", "caf\xC3\xA9 \xF0\x9F\x98\x80", "a=b"}) {
    std::string err;
    ASSERT_TRUE(platform::set_env(name, value, &err)) << err;
    EXPECT_EQ(platform::get_env(name), std::optional<std::string>(value))
        << "value \"" << value << "\"";
    // Counting the matches, rather than stopping at the first, would expose a variable listed
    // twice.
    int found = 0;
    for (const auto& [n, v] : platform::environment()) {
      if (n != name) continue;
      ++found;
      EXPECT_EQ(v, value);
    }
    EXPECT_EQ(found, 1) << "value \"" << value << "\"";
    // Unsetting at the end of each round makes the next value start from an absent variable
    // instead of overwriting one.
    EXPECT_TRUE(platform::unset_env(name));
    EXPECT_EQ(platform::get_env(name), std::nullopt)
        << "value \"" << value << "\"";
  }
  EXPECT_TRUE(platform::unset_env(name)) << "unsetting an unset variable";
}

}  // namespace
}  // namespace zelk
