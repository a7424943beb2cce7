// zelk send: one message to one or more listeners, each on its own.
#include <cstdio>

#include "commands.h"
#include "listener.h"
#include "operator_text.h"

namespace zelk {

namespace {

std::string read_all_stdin() {
  std::string body;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) body.append(buf, n);
  return body;
}

// One result line per recipient; true when delivered or queued.
bool send_one(const std::string& recipient, const std::string& from,
              const std::string& body) {
  auto d = deliver_message(recipient, from, body);
  switch (d.outcome) {
    case DeliveryOutcome::Direct:
      say("delivered to " + recipient + " directly");
      return true;
    case DeliveryOutcome::Spooled:
      say("queued in " + recipient + "'s spool" +
          (d.detail.empty() ? "" : " (" + d.detail + ")"));
      return true;
    case DeliveryOutcome::Failed:
      break;
  }
  say("message to " + recipient + " was neither delivered nor queued: " +
      d.detail);
  return false;
}

}  // namespace

int run_send(const std::vector<std::string>& recipients,
             const std::string& from, std::string body) {
  // Every id is checked before anything is sent, so a typo sends nothing.
  for (const auto& r : recipients) {
    if (!check_id("recipient id", r)) return kExitUsage;
  }
  if (!from.empty() && !check_id("sender id", from)) return kExitUsage;
  if (body == "-") body = read_all_stdin();
  bool all_sent = true;
  for (const auto& r : recipients) {
    if (!send_one(r, from, body)) all_sent = false;
  }
  return all_sent ? kExitDone : kExitFailed;
}

}  // namespace zelk
