// The frame reader over an arbitrary byte stream, delivered in chunks of
// varying size as a socket would, and the sender/body split of what it reads.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/protocol.h"
#include "fuzz_check.h"

namespace {

using zelk::fuzz::show;

constexpr const char* kPrefix = "__REPLY_TO__:";

// UTF-8 as RFC 3629 defines it, written independently of is_valid_utf8:
// the well-formed byte sequences of the Unicode standard's table 3-7.
bool well_formed_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  while (i < n) {
    unsigned c = p[i];
    if (c <= 0x7F) {
      i += 1;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF && in(1, 0x80, 0xBF)) {
      i += 2;
      continue;
    }
    if (c == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) {
      i += 3;
      continue;
    }
    if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) &&
        in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) {
      i += 3;
      continue;
    }
    if (c == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) {
      i += 3;
      continue;
    }
    if (c == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) &&
        in(3, 0x80, 0xBF)) {
      i += 4;
      continue;
    }
    if (c >= 0xF1 && c <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) &&
        in(3, 0x80, 0xBF)) {
      i += 4;
      continue;
    }
    if (c == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) &&
        in(3, 0x80, 0xBF)) {
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Reads the frame from stream in chunks whose sizes cycle through chunks
// (0 entries mean "as much as asked"); returns the result and how many bytes
// the reader took.
zelk::Result<std::string> read_chunked(const std::string& stream,
                                       const std::string& chunks,
                                       std::size_t* taken) {
  std::size_t pos = 0, turn = 0;
  auto result = zelk::read_frame([&](char* buf, std::size_t n, std::string*) {
    FUZZ_CHECK(n > 0, "a read of zero bytes would look like end of stream");
    std::size_t give = std::min(n, stream.size() - pos);
    if (!chunks.empty()) {
      auto c = static_cast<unsigned char>(chunks[turn++ % chunks.size()]);
      if (c != 0) give = std::min<std::size_t>(give, c);
    }
    std::copy_n(stream.data() + pos, give, buf);
    pos += give;
    return static_cast<long long>(give);
  });
  *taken = pos;
  return result;
}

void check_read(const std::string& stream, const std::string& chunks) {
  std::size_t taken = 0;
  auto got = read_chunked(stream, chunks, &taken);

  if (stream.size() < 4) {
    FUZZ_CHECK(!got, "a stream shorter than the length prefix must fail");
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(stream.data());
  const std::uint64_t len = (std::uint64_t{b[0]} << 24) | (b[1] << 16) |
                            (b[2] << 8) | b[3];
  if (len > zelk::MAX_MESSAGE_BYTES) {
    FUZZ_CHECK(!got, show(stream.substr(0, 4)));
    FUZZ_CHECK(got.error().message ==
                   "Message too large: " + std::to_string(len) + " bytes",
               got.error().message);
    FUZZ_CHECK(taken == 4,
               "read into a refused payload: " + std::to_string(taken));
    return;
  }
  FUZZ_CHECK(taken <= 4 + len, "read past the frame");
  if (stream.size() - 4 < len) {
    FUZZ_CHECK(!got, "a truncated payload must fail");
    return;
  }
  const std::string payload = stream.substr(4, len);
  FUZZ_CHECK(taken == 4 + len, "frame not read whole");
  FUZZ_CHECK(got.ok() == well_formed_utf8(payload), show(payload));
  if (got) FUZZ_CHECK(got.value() == payload, show(got.value()));
}

void check_split(const std::string& text) {
  auto [from, body] = zelk::split_reply_to(text);
  FUZZ_CHECK(body.empty() || body.back() != '\n', show(body));
  FUZZ_CHECK(from.find('\n') == std::string::npos, show(from));
  // The text is the sender line (when the split found one), the body, and
  // the line feeds that were dropped.
  std::string head;
  if (starts_with(text, kPrefix) &&
      text.find('\n', std::string(kPrefix).size()) != std::string::npos) {
    head = kPrefix + from + "\n";
  } else {
    FUZZ_CHECK(from.empty(), show(text));
  }
  const std::string kept = head + body;
  FUZZ_CHECK(starts_with(text, kept), show(text));
  FUZZ_CHECK(text.find_first_not_of('\n', kept.size()) == std::string::npos,
             show(text));
}

// A frame as the sender writes it reads back as the same sender and body,
// whenever the body has no trailing line feed and an anonymous body does
// not itself look like a sender line.
void check_round_trip(std::string from, const std::string& body,
                      const std::string& chunks) {
  from.erase(std::remove(from.begin(), from.end(), '\n'), from.end());
  if (!body.empty() && body.back() == '\n') return;
  if (from.empty() && starts_with(body, kPrefix)) return;
  const std::string payload = zelk::format_message(from, body);
  const auto len = static_cast<std::uint32_t>(payload.size());
  std::string frame = {static_cast<char>(len >> 24),
                       static_cast<char>(len >> 16),
                       static_cast<char>(len >> 8), static_cast<char>(len)};
  frame += payload;
  std::size_t taken = 0;
  auto got = read_chunked(frame, chunks, &taken);
  FUZZ_CHECK(got.ok() == well_formed_utf8(payload), show(payload));
  if (!got) return;
  auto [f, b] = zelk::split_reply_to(got.value());
  FUZZ_CHECK(f == from, show(f) + " != " + show(from));
  FUZZ_CHECK(b == body, show(b) + " != " + show(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Most random prefixes declare megabytes that are not there, and reading
  // them means allocating the declared size; fitting the prefix to the bytes
  // that follow keeps most runs on the payload checks.
  const bool fit_length = in.ConsumeIntegral<std::uint8_t>() != 0;
  const std::string chunks = in.ConsumeRandomLengthString(8);
  const std::string from = in.ConsumeRandomLengthString(32);
  std::string stream = in.ConsumeRemainingBytesAsString();
  if (fit_length && stream.size() >= 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(stream.data());
    const std::uint32_t declared = (std::uint32_t{b[0]} << 24) | (b[1] << 16) |
                                   (b[2] << 8) | b[3];
    // The payload's size, one more (truncated), or fewer (trailing bytes).
    const auto len =
        static_cast<std::uint32_t>(declared % (stream.size() - 4 + 2));
    stream[0] = static_cast<char>(len >> 24);
    stream[1] = static_cast<char>(len >> 16);
    stream[2] = static_cast<char>(len >> 8);
    stream[3] = static_cast<char>(len);
  }
  check_read(stream, chunks);
  check_split(stream);
  check_round_trip(from, stream, chunks);
  return 0;
}
