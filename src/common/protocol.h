// One length-prefixed UTF-8 frame per loopback connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace zelk {

namespace platform {
class TcpStream;
}

inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16777216;

std::string format_message(const std::string& from_id, const std::string& body);
// The largest body whose frame from this sender stays within
// MAX_MESSAGE_BYTES (what the sender id and the line feeds leave of it).
std::size_t max_body_bytes(const std::string& from_id);
// Writes one frame; a peer that takes nothing more until deadline fails it.
Status write_message(platform::TcpStream& stream, const std::string& from_id,
                     const std::string& body,
                     std::chrono::steady_clock::time_point deadline =
                         std::chrono::steady_clock::time_point::max());
// Reads one frame; the whole read must finish before deadline, which is
// moved on by per_mib for each MiB (or part of one) that the frame declares,
// so a bound fit for a silent peer does not cut off a large frame.
Result<std::string> read_message(
    platform::TcpStream& stream, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds per_mib = std::chrono::milliseconds(0));

// Reads up to n bytes into buf: the count (0 = end of stream), or -1 with
// *err filled.
using ReadSome =
    std::function<long long(char* buf, std::size_t n, std::string* err)>;
// The frame reader behind read_message, over any byte source. Never reads
// past the frame, and reads nothing of a payload whose declared length is
// over the limit. on_length, when given, sees an accepted length before the
// payload is read.
Result<std::string> read_frame(
    const ReadSome& read_some,
    const std::function<void(std::uint32_t)>& on_length = {});
// (from_id, body); trailing line feeds of the body removed.
std::pair<std::string, std::string> split_reply_to(const std::string& text);
bool is_valid_utf8(const std::string& bytes);
// Offset of the first byte that begins no well-formed UTF-8 sequence;
// nullopt when the whole text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(const std::string& bytes);

}  // namespace zelk
