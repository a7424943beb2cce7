#include "common/protocol.h"

#include "platform/platform.h"
#include "platform/utf8.h"

namespace zelk {

namespace {

constexpr const char* kReplyPrefix = "__REPLY_TO__:";

// Fills buf completely or fails; a time-out counts as a failure.
Status read_exact(const ReadSome& read_some, char* buf, std::size_t n,
                  const char* what) {
  std::size_t got = 0;
  while (got < n) {
    std::string err;
    long long r = read_some(buf + got, n - got, &err);
    if (r < 0) return Error{std::string("Failed to read ") + what + ": " + err};
    if (r == 0) {
      return Error{std::string("Failed to read ") + what +
                   ": unexpected end of stream"};
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

void strip_trailing_line_feeds(std::string& s) {
  auto end = s.find_last_not_of('\n');
  s.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

std::string format_message(const std::string& from_id,
                           const std::string& body) {
  if (from_id.empty()) return body + "\n";
  return kReplyPrefix + from_id + "\n" + body + "\n";
}

std::size_t max_body_bytes(const std::string& from_id) {
  const std::size_t framing = format_message(from_id, std::string()).size();
  return framing < MAX_MESSAGE_BYTES ? MAX_MESSAGE_BYTES - framing : 0;
}

Status write_message(platform::TcpStream& stream, const std::string& from_id,
                     const std::string& body,
                     std::chrono::steady_clock::time_point deadline) {
  const std::string payload = format_message(from_id, body);
  // The sender does not enforce the limit; the length is taken mod 2^32.
  const auto len = static_cast<std::uint32_t>(payload.size());
  // Length and payload go out in one write: the receiver finds the whole
  // frame in one read, and no small first segment waits on Nagle's rule.
  std::string frame;
  frame.reserve(4 + payload.size());
  frame += static_cast<char>(len >> 24);
  frame += static_cast<char>(len >> 16);
  frame += static_cast<char>(len >> 8);
  frame += static_cast<char>(len);
  frame += payload;
  std::string err;
  if (!stream.write_all(frame.data(), frame.size(), deadline, &err)) {
    return Error{"Failed to write message: " + err};
  }
  return {};
}

Result<std::string> read_message(platform::TcpStream& stream,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::chrono::milliseconds per_mib) {
  return read_frame(
      [&](char* buf, std::size_t n, std::string* err) {
        return stream.read_some(buf, n, deadline, err);
      },
      [&](std::uint32_t len) {
        deadline += per_mib * ((len + (1u << 20) - 1) >> 20);
      });
}

Result<std::string> read_frame(
    const ReadSome& read_some,
    const std::function<void(std::uint32_t)>& on_length) {
  unsigned char prefix[4];
  auto st = read_exact(read_some, reinterpret_cast<char*>(prefix),
                       sizeof prefix, "message length");
  if (!st) return st.error();
  const std::uint32_t len =
      (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
      (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (len > MAX_MESSAGE_BYTES) {
    return Error{"Message too large: " + std::to_string(len) + " bytes"};
  }
  if (on_length) on_length(len);
  std::string payload(len, '\0');
  st = read_exact(read_some, payload.data(), len, "message");
  if (!st) return st.error();
  if (!is_valid_utf8(payload)) {
    return Error{"Failed to read message: stream did not contain valid UTF-8"};
  }
  return payload;
}

std::pair<std::string, std::string> split_reply_to(const std::string& text) {
  const std::string prefix = kReplyPrefix;
  if (text.compare(0, prefix.size(), prefix) == 0) {
    auto nl = text.find('\n', prefix.size());
    if (nl != std::string::npos) {
      std::string body = text.substr(nl + 1);
      strip_trailing_line_feeds(body);
      return {text.substr(prefix.size(), nl - prefix.size()), std::move(body)};
    }
  }
  std::string body = text;
  strip_trailing_line_feeds(body);
  return {std::string(), std::move(body)};
}

std::optional<std::size_t> first_invalid_utf8(const std::string& bytes) {
  return platform::first_invalid_utf8(bytes);
}

bool is_valid_utf8(const std::string& bytes) {
  return !first_invalid_utf8(bytes).has_value();
}

}  // namespace zelk
