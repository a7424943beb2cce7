// What text typed in a Windows console becomes (the decoding behind
// ReadConsoleW, tested on both builds): line ends, the Ctrl-Z end of input,
// and surrogate pairs split between reads.
#include "platform/console_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace zelk::platform {
namespace {

TEST(ConsoleTextDecoder, GivesTheUtf8APipeWouldHaveCarried) {
  struct Case {
    const char* name;
    std::vector<std::u16string> reads;  // what successive reads returned
    std::string text;
    bool ended;  // the input was ended by Ctrl-Z
  };
  const Case cases[] = {
      {"Enter gives a line feed",
       {u"one\r\n", u"two\r\n"},
       "one\ntwo\n",
       false},
      {"CR and LF in two reads", {u"one\r", u"\ntwo"}, "one\ntwo", false},
      {"a CR alone stays", {u"a\rb"}, "a\rb", false},
      {"a CR at the very end stays", {u"a\r"}, "a\r", false},
      {"Ctrl-Z at the start of a line ends",
       {u"one\r\n", u"\x1a\r\n", u"after\r\n"},
       "one\n",
       true},
      {"Ctrl-Z as the first thing typed ends",
       {u"\x1a"
        u"rest"},
       "",
       true},
      {"Ctrl-Z inside a line is a character",
       {u"a\x1a"
        u"b\r\n"},
       "a\x1a"
       "b\n",
       false},
      {"any script",
       {u"gr\u00fc\u00df \u4e16\u754c\r\n"},
       "gr\xc3\xbc\xc3\x9f \xe4\xb8\x96\xe7\x95\x8c\n",
       false},
      {"a pair split between reads",
       {u"x\xd83d", u"\xde00y"},
       "x\xf0\x9f\x98\x80y",
       false},
      {"a lone high surrogate",
       {u"a\xd83d"
        u"b"},
       "a\xef\xbf\xbd"
       "b",
       false},
      {"a lone low surrogate", {u"a\xde00"}, "a\xef\xbf\xbd", false},
      {"a high surrogate at the end", {u"a\xd83d"}, "a\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleTextDecoder decoder;
    std::string out;
    bool going = true;
    for (const auto& read : c.reads) {
      going = decoder.feed(read, &out);
      if (!going) break;
    }
    decoder.finish(&out);
    EXPECT_EQ(test::printable(out), test::printable(c.text));
    EXPECT_EQ(!going, c.ended);
  }
}

}  // namespace
}  // namespace zelk::platform
