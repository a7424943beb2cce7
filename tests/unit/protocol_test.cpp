#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;

// An in-memory peer: hands out `input` in chunks of at most `chunk` bytes,
// then reports end of stream (or an error, when `fail_at_end` is set), and
// keeps what is written to it.
class FakeStream final : public platform::TcpStream {
 public:
  explicit FakeStream(std::string input, std::size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk) {}

  long long read_some(char* buf, std::size_t n, Clock::time_point deadline,
                      std::string* err) override {
    deadlines_.push_back(deadline);
    if (pos_ == input_.size() && fail_at_end) {
      *err = "timed out";
      return -1;
    }
    std::size_t take = std::min({n, chunk_, input_.size() - pos_});
    std::copy_n(input_.data() + pos_, take, buf);
    pos_ += take;
    return static_cast<long long>(take);
  }
  bool write_all(const char* data, std::size_t n, Clock::time_point,
                 std::string* err) override {
    if (write_fails) {
      *err = "connection reset";
      return false;
    }
    written.append(data, n);
    return true;
  }
  bool shutdown_write(std::string*) override { return true; }
  bool close_orderly(std::string*) override { return true; }
  void close_with_reset() override {}
  bool peer_is_same_user(std::string*) override { return true; }
  bool peer_is_held_by(std::uint32_t, std::string*) override { return true; }

  std::size_t consumed() const { return pos_; }
  const std::vector<Clock::time_point>& deadlines() const { return deadlines_; }

  bool fail_at_end = false;
  bool write_fails = false;
  std::string written;

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::vector<Clock::time_point> deadlines_;
};

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
          static_cast<char>(n >> 8), static_cast<char>(n)};
}

Clock::time_point far() { return Clock::now() + std::chrono::hours(1); }

TEST(ReadMessage, DeclaredLengthAtAndAboveTheLimit) {
  struct Case {
    std::uint32_t declared;
    std::size_t supplied;  // payload bytes available after the prefix
  };
  const Case cases[] = {{MAX_MESSAGE_BYTES, MAX_MESSAGE_BYTES},
                        {MAX_MESSAGE_BYTES + 1, MAX_MESSAGE_BYTES + 1},
                        {0xFFFFFFFFu, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE("declared " + std::to_string(c.declared));
    FakeStream s(be32(c.declared) + std::string(c.supplied, 'a'));
    auto got = read_message(s, far());
    if (c.declared <= MAX_MESSAGE_BYTES) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->size(), c.declared);
      EXPECT_EQ(got->find_first_not_of('a'), std::string::npos);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message,
                "Message too large: " + std::to_string(c.declared) + " bytes");
      EXPECT_EQ(s.consumed(), 4u) << "payload bytes were read";
    }
  }
}

TEST(ReadMessage, ExactFramesFromTheStream) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t chunk;
    std::string want;
    std::size_t consumed;
  };
  const std::string b256(256, 'q');
  const Case cases[] = {
      {"zero length", be32(0) + "next", SIZE_MAX, "", 4},
      {"prefix 00 00 01 00", std::string("\0\0\1\0", 4) + b256 + "rest",
       SIZE_MAX, b256, 260},
      {"one byte per read", be32(5) + "h\xC3\xA9llo", 1, "h\xC3\xA9ll", 9},
      {"payload with line feeds", be32(7) + "a\nb\n\nc\n", 3, "a\nb\n\nc\n",
       11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s(c.input, c.chunk);
    auto got = read_message(s, far());
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(s.consumed(), c.consumed) << "read past the frame";
  }
}

TEST(ReadMessage, FailuresTable) {
  struct Case {
    const char* name;
    std::string input;
    bool fail_at_end;
  };
  const Case cases[] = {
      {"no bytes", "", false},
      {"short prefix", std::string("\0\0", 2), false},
      {"short payload", be32(10) + "12345", false},
      {"read error in payload", be32(10) + "12345", true},
      {"read error in prefix", std::string("\0", 1), true},
      {"payload not UTF-8",
       be32(3) + "a\xFF"
                 "b",
       false},
      {"payload is a surrogate", be32(3) + "\xED\xA0\x80", false},
      {"payload ends inside a character", be32(2) + "a\xE2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s(c.input);
    s.fail_at_end = c.fail_at_end;
    auto got = read_message(s, far());
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().message.empty());
    if (c.fail_at_end) {
      EXPECT_NE(got.error().message.find("timed out"), std::string::npos)
          << got.error().message;
    }
  }
}

TEST(ReadMessage, EveryReadUsesTheCallersDeadline) {
  FakeStream s(be32(4) + "abcd", 1);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  ASSERT_TRUE(read_message(s, deadline).ok());
  ASSERT_EQ(s.deadlines().size(), 8u);
  for (auto d : s.deadlines()) EXPECT_EQ(d, deadline);
}

TEST(ReadMessage, PayloadDeadlineGrowsWithTheDeclaredSize) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint32_t size;
    int mib;  // whole or partial MiB declared
  };
  for (const Case& c :
       {Case{0, 0}, Case{1, 1}, Case{1u << 20, 1}, Case{(1u << 20) + 1, 2}}) {
    SCOPED_TRACE(c.size);
    FakeStream s(be32(c.size) + std::string(c.size, 'p'));
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    ASSERT_TRUE(read_message(s, deadline, milliseconds(500)).ok());
    ASSERT_GE(s.deadlines().size(), 1u);
    EXPECT_EQ(s.deadlines().front(), deadline);  // the length prefix
    for (std::size_t i = 1; i < s.deadlines().size(); ++i) {
      EXPECT_EQ(s.deadlines()[i], deadline + milliseconds(500) * c.mib);
    }
  }
}

TEST(WriteMessage, FrameBytesAndRoundTrip) {
  struct Case {
    std::string from, body, payload;
  };
  const Case cases[] = {
      {"", "hi", "hi\n"},
      {"alpha", "hi", "__REPLY_TO__:alpha\nhi\n"},
      {"a", "line1\nline2", "__REPLY_TO__:a\nline1\nline2\n"},
      {"", "", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("from '" + c.from + "' body '" + c.body + "'");
    EXPECT_EQ(format_message(c.from, c.body), c.payload);
    FakeStream out("");
    ASSERT_TRUE(write_message(out, c.from, c.body).ok());
    EXPECT_EQ(out.written,
              be32(static_cast<std::uint32_t>(c.payload.size())) + c.payload);

    FakeStream in(out.written, 2);
    auto text = read_message(in, far());
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(split_reply_to(*text), std::make_pair(c.from, c.body));
  }
}

TEST(WriteMessage, WriteFailureIsReported) {
  FakeStream out("");
  out.write_fails = true;
  auto st = write_message(out, "a", "b");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("connection reset"), std::string::npos)
      << st.error().message;
}

TEST(SplitReplyTo, Table) {
  struct Case {
    std::string text, from, body;
  };
  const Case cases[] = {
      {"__REPLY_TO__:a\nhi\n", "a", "hi"},
      {"__REPLY_TO__:a\nhi", "a", "hi"},
      {"__REPLY_TO__:abc", "", "__REPLY_TO__:abc"},
      {"__REPLY_TO__:\nword\n\n", "", "word"},
      {"__REPLY_TO__:a\nl1\n\nl2\n\n\n", "a", "l1\n\nl2"},
      {"__REPLY_TO__:a\n\nbody", "a", "\nbody"},
      {"__REPLY_TO__:a\n", "a", ""},
      {"__REPLY_TO__:a\n\n\n", "a", ""},
      {"__REPLY_TO__:a\r\nb\r\n", "a\r", "b\r"},
      {"__reply_to__:a\nb", "", "__reply_to__:a\nb"},
      {" __REPLY_TO__:a\nb", "", " __REPLY_TO__:a\nb"},
      {"plain\nbody\n\n", "", "plain\nbody"},
      {"\n\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_reply_to(c.text), std::make_pair(c.from, c.body))
        << "text: '" << c.text << "'";
  }
}

TEST(Utf8Check, StrictTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                // U+00E9
      {"\xE2\x82\xAC", true},            // U+20AC
      {"\xED\x9F\xBF", true},            // U+D7FF, below the surrogates
      {"\xEE\x80\x80", true},            // U+E000, above them
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {std::string("a\0b", 3), true},    // NUL is a character
      {"\xC0\x80", false},               // overlong NUL
      {"\xC1\xBF", false},               // overlong
      {"\xE0\x80\xAF", false},           // overlong
      {"\xF0\x8F\xBF\xBF", false},       // overlong
      {"\xED\xA0\x80", false},           // U+D800
      {"\xED\xBF\xBF", false},           // U+DFFF
      {"\xF4\x90\x80\x80", false},       // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                   // lone continuation
      {"\xE2\x82", false},               // truncated
      {"\xE2\x28\xA1", false},           // bad continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    std::string hex;
    for (unsigned char b : c.bytes) {
      hex += "0123456789ABCDEF"[b >> 4];
      hex += "0123456789ABCDEF"[b & 15];
      hex += ' ';
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << "bytes: " << hex;
  }
}

}  // namespace
}  // namespace zelk
