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
// The markers of one perch with their paths worked out once: a poll loop
// looks at them every cycle, and each look by id first checks that the home
// and nestory directories exist.
class PerchMarkers {
 public:
  explicit PerchMarkers(const std::filesystem::path& perch);
  void set_idle_ready() const;
  void clear_idle_ready() const;
  bool idle_ready() const;
  // Clears ".idle-ready" and says whether it was there: one removal instead
  // of a look and a removal on the delivery path.
  bool take_idle_ready() const;
  // Whether ".stop" asks this listener to stop: any content but a request
  // that zelk stop made for another listener (one of an earlier session,
  // once token is given), which is removed instead.
  bool stop_requested() const;
  void clear_stop_request() const;
  // The token of this listener's session (listener_lock.h); removes a
  // request left for another one.
  void set_own_token(std::string token);

 private:
  std::filesystem::path idle_ready_, stop_;
  std::string token_;
};

// The ".stop" content with which zelk stop asks for the listener of token:
// "zelk-stop <token>\n".
std::string stop_request_text(const std::string& token);

void set_idle_ready(const std::string& id);
void clear_idle_ready(const std::string& id);
bool is_idle_ready(const std::string& id);
void set_has_messages(const std::string& id);
bool stop_requested(const std::string& id);
void clear_stop_request(const std::string& id);
// Removes the markers that kMarkerTable marks cleaned and the inbox's
// messages.
void clean_perch(const std::filesystem::path& perch);

}  // namespace zelk
