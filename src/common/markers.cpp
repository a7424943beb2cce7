#include "common/markers.h"

#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/home_layout.h"
#include "common/nestory.h"
#include "platform/platform.h"

namespace zelk {

namespace {

// Best effort: without the marker a message may wait longer, none is lost.
void touch_quietly(const fs::path& path) { (void)write_file(path, ""); }

constexpr std::string_view kStopPrefix = "zelk-stop ";

// Removes the inbox's *.msg entries; other entries stay. A listing that
// fails is skipped; an inbox that is a link is not followed.
void remove_inbox_messages(const fs::path& inbox) {
  std::string err;
  if (!platform::remove_files_in(inbox, is_inbox_message, &err) &&
      platform::entry_kind(inbox) == platform::EntryKind::link) {
    warn_link_once(inbox, "directory");
  }
}

}  // namespace

void prepare_perch(const std::string& id) {
  const PerchLayout perch(perch_dir(id));
  fs::path inbox = perch.inbox();
  std::string err;
  if (!platform::create_private_directories(inbox, &err)) {
    fatal_stop("Failed to create perch/inbox", err);
  }
  fs::path ready = perch.ready();
  remove_quietly(ready);
  remove_inbox_messages(inbox);
  if (Status s = write_file(ready, ""); !s) {
    fatal_stop("Failed to create ready file", s.error().message);
  }
}

void write_status_line(const std::string& id, std::uint32_t pid,
                       const std::string& mode) {
  // Best effort: the line is for people; zelk never reads it back.
  (void)write_file(PerchLayout(perch_dir(id)).status_line(),
                   "STATUS:" + id + " pid=" + std::to_string(pid) +
                       " mode=" + mode);
}

PerchMarkers::PerchMarkers(const fs::path& perch)
    : idle_ready_(PerchLayout(perch).idle_ready()),
      stop_(PerchLayout(perch).stop()) {}

void PerchMarkers::set_idle_ready() const { touch_quietly(idle_ready_); }
void PerchMarkers::clear_idle_ready() const { remove_quietly(idle_ready_); }
bool PerchMarkers::idle_ready() const { return path_exists(idle_ready_); }
bool PerchMarkers::take_idle_ready() const {
  std::string err;
  if (platform::remove_file(idle_ready_, &err)) return true;
  // Missing, or there but not removable (as a plain clear would leave it).
  return path_exists(idle_ready_);
}
bool PerchMarkers::stop_requested() const {
  if (!path_exists(stop_)) return false;
  if (token_.empty()) return true;
  // One that cannot be read is honoured, as a request of any other form is.
  auto text = read_file(stop_);
  if (!text) return true;
  std::string_view content = *text;
  if (content.substr(0, kStopPrefix.size()) != kStopPrefix) return true;
  content.remove_prefix(kStopPrefix.size());
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (content == token_) return true;
  // Made while another listener of this id ran: it was never for this one.
  remove_quietly(stop_);
  return false;
}
void PerchMarkers::clear_stop_request() const { remove_quietly(stop_); }
void PerchMarkers::set_own_token(std::string token) {
  token_ = std::move(token);
  // Called for its removal of a request left for another session.
  (void)stop_requested();
}

std::string stop_request_text(const std::string& token) {
  return std::string(kStopPrefix) + token + "\n";
}

void set_idle_ready(const std::string& id) {
  PerchMarkers(perch_dir(id)).set_idle_ready();
}

void clear_idle_ready(const std::string& id) {
  PerchMarkers(perch_dir(id)).clear_idle_ready();
}

bool is_idle_ready(const std::string& id) {
  return PerchMarkers(perch_dir(id)).idle_ready();
}

void set_has_messages(const std::string& id) {
  touch_quietly(PerchLayout(perch_dir(id)).has_messages());
}

bool stop_requested(const std::string& id) {
  return PerchMarkers(perch_dir(id)).stop_requested();
}

void clear_stop_request(const std::string& id) {
  PerchMarkers(perch_dir(id)).clear_stop_request();
}

void clean_perch(const std::filesystem::path& perch) {
  const PerchLayout layout(perch);
  for (const auto& spec : kMarkerTable) {
    if (spec.cleaned) remove_quietly(layout.marker(spec.marker));
  }
  remove_inbox_messages(layout.inbox());
}

}  // namespace zelk
