// Presence markers in a listener's perch: small files whose presence is the
// signal shared with other processes. All but prepare_perch ignore failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelk {

// Creates perch/inbox, removes "ready" and inbox/*.msg, writes "ready".
// Failures are fatal stops.
void prepare_perch(const std::string& id);
// perch/status = "STATUS:{id} pid={pid} mode={mode}", no line end.
void write_status_line(const std::string& id, std::uint32_t pid,
                       const std::string& mode);
void set_idle_ready(const std::string& id);
void clear_idle_ready(const std::string& id);
bool is_idle_ready(const std::string& id);
void set_has_messages(const std::string& id);
bool stop_requested(const std::string& id);
void clear_stop_request(const std::string& id);
// Removes "ready", "poison", ".idle-ready", ".has-messages" and inbox/*.msg.
void clean_perch(const std::filesystem::path& perch);
// True for names whose extension (after the last dot) is exactly "msg" and
// that are not just ".msg".
bool has_msg_extension(const std::string& file_name);

}  // namespace zelk
