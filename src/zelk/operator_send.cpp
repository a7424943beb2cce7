// zelk send: one message to one or more listeners, each on its own.
#include <algorithm>
#include <cstdio>

#include "common/listener.h"
#include "common/nestory.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "platform/platform.h"
#include "zelk/commands.h"
#include "zelk/operator_text.h"

namespace zelk {

namespace {

// A listener closes a connection in order once it has printed the message
// or, with its agent busy, stored it in its spool; only the spool tells the
// two apart: a row newer than any before the send, from this sender with
// this body, still waiting. Best effort: the agent may turn idle and take
// it at once, or an identical message from the same sender may be waiting.
void say_direct(const std::string& recipient, const std::string& from,
                const std::string& body,
                const Result<std::int64_t>& newest_before) {
  const std::string had = recipient + "'s listener has it";
  // The row holds what the listener read off the wire.
  const auto [stored_from, stored_body] =
      split_reply_to(format_message(from, body));
  Result<bool> waits = newest_before.ok()
                           ? read_waiting_since(recipient, nestory_dir(),
                                                *newest_before, stored_from,
                                                stored_body)
                           : Result<bool>(newest_before.error());
  if (!waits) {
    say(had + "; whether it was printed or waits in " + recipient +
        "'s spool is not known: " + waits.error().message);
  } else if (*waits) {
    say(had + "; " + recipient + " is busy, so it waits in " + recipient +
        "'s spool");
  } else {
    say("delivered to " + recipient + " directly");
  }
}

// One result line per recipient; true when delivered or queued.
bool send_one(const std::string& recipient, const std::string& from,
              const std::string& body) {
  const auto newest_before = read_newest_id(recipient, nestory_dir());
  auto d = deliver_message(recipient, from, body);
  switch (d.outcome) {
    case DeliveryOutcome::Direct:
      say_direct(recipient, from, body, newest_before);
      return true;
    case DeliveryOutcome::Spooled:
      say("queued in " + recipient + "'s spool" +
          (d.detail.empty() ? "" : " (" + d.detail + ")"));
      return true;
    case DeliveryOutcome::Failed: break;
  }
  say("message to " + recipient +
      " was neither delivered nor queued: " + d.detail);
  return false;
}

int send_to(const std::vector<std::string>& recipients, const std::string& from,
            std::string body) {
  // Every id is checked before anything is sent, so a typo sends nothing.
  for (const auto& r : recipients) {
    if (!check_id("recipient id", r)) return kExitUsage;
  }
  if (!from.empty() && !check_id("sender id", from)) return kExitUsage;
  std::vector<std::string> distinct, repeated;
  auto contains = [](const std::vector<std::string>& v, const std::string& r) {
    return std::find(v.begin(), v.end(), r) != v.end();
  };
  for (const auto& r : recipients) {
    if (!contains(distinct, r)) {
      distinct.push_back(r);
    } else if (!contains(repeated, r)) {
      repeated.push_back(r);
      say("recipient " + r + " given more than once; it gets the message once");
    }
  }
  // A frame carries at most MAX_MESSAGE_BYTES; a larger body would reach
  // the agent only through the spool, as thousands of parts.
  const std::size_t max_body = max_body_bytes(from);
  if (body == "-") {
    std::string err;
    auto input = platform::read_standard_input(max_body, &err);
    if (!input) {
      say("cannot read the message from standard input: " + err +
          "; nothing was sent");
      return kExitFailed;
    }
    body = std::move(*input);
  }
  if (body.size() > max_body) {
    say("message too large: more than " +
        std::to_string(MAX_MESSAGE_BYTES >> 20) + " MiB");
    return kExitUsage;
  }
  // The receiver refuses such a frame, and the spool would hand it on raw.
  if (auto bad = first_invalid_utf8(body)) {
    char byte[8];
    // "0x" and two hex digits always fit.
    (void)std::snprintf(
        byte, sizeof byte, "0x%02x",
        static_cast<unsigned>(static_cast<unsigned char>(body[*bad])));
    say("message text is not valid UTF-8 (first bad byte at offset " +
        std::to_string(*bad) + ": " + byte + "); nothing was sent");
    return kExitUsage;
  }
  // An unusable home is a fatal stop (status 101) that names the directory,
  // rather than one failed delivery per recipient.
  (void)nestory_dir();
  bool all_sent = true;
  for (const auto& r : distinct) {
    if (!send_one(r, from, body)) all_sent = false;
  }
  return all_sent ? kExitDone : kExitFailed;
}

struct SendRequest {
  std::optional<std::string> recipient;  // the first operand, without --to
  std::vector<std::string> words;
  std::vector<std::string> to;
  std::string from;
};

void add_send_options(CLI::App& cmd, SendRequest& request) {
  // Filled in order: without --to the recipient comes first.
  cmd.add_option("recipient", request.recipient,
                 "The recipient's listener id (leave it out when --to "
                 "names the recipients)")
      ->type_name("ID");
  cmd.add_option("message", request.words,
                 "The message text, one argument; - reads it from standard "
                 "input; after --, it may begin with -")
      ->type_name("TEXT");
  cmd.add_option("--to", request.to,
                 "A recipient listener id; repeat for several")
      ->type_name("ID")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd.add_option("--from", request.from, "Sender listener id")->type_name("ID");
}

int run_send(const SendRequest& request) {
  // With --to every word is the body; without, the first names the
  // recipient.
  std::vector<std::string> words = request.words;
  if (request.recipient) words.insert(words.begin(), *request.recipient);
  std::vector<std::string> recipients = request.to;
  std::size_t body_words = 1;
  if (recipients.empty()) {
    body_words = 2;
    if (!words.empty()) recipients.push_back(words.front());
  }
  if (words.size() != body_words) {
    if (request.to.empty()) {
      say(words.size() > body_words
              ? "send needs the message text as one argument (quote it)"
              : "send needs a recipient and a message text");
    } else if (words.empty()) {
      say("send needs a message text");
    } else {
      say("send with --to takes the message text alone");
    }
    return kExitUsage;
  }
  return send_to(recipients, request.from, words.back());
}

}  // namespace

extern const Command kSendCommand = {
    .name = "send",
    .summary =
        "Send a message to listeners (each directly, else into its spool)",
    // clang-format off
    .page = {
     "Send a message to one or more listeners. Each recipient gets it over\n"
     "its registered loopback address; when that fails, the message goes into\n"
     "its spool, where the listener finds it later. One result line per\n"
     "recipient on standard error. A listener whose agent is busy keeps the\n"
     "message in its spool; the line then says it waits there (best effort:\n"
     "told from the spool after the listener took it). Every id is checked\n"
     "before anything is sent. A message text of - reads the message from\n"
     "standard input.\n",
     "zelk send [OPTIONS] <recipient> <message>\n"
     "zelk send [OPTIONS] --to <recipient> [--to <recipient>]... <message>\n",
     "Exit status:\n"
     "  0    delivered or queued for every recipient\n"
     "  1    at least one recipient got it neither way\n" ZELK_USAGE_STATUS
     ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk send --from author reviewer \"ready for review\"\n"
     "  git diff | zelk send --to reviewer --to tester -\n"},
    // clang-format on
    .text_operand = "a message",
    .add = bind_request<SendRequest, add_send_options, run_send>,
};

}  // namespace zelk
