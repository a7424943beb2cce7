#include "handoff.h"

#include "ascii.h"

namespace zelk {

namespace {

constexpr const char* kHandoffChild = "ZELK_HANDOFF_CHILD";
constexpr const char* kTrampolineGuard = "DRAV_TRAMPOLINE_GUARD";

}  // namespace

std::vector<std::string> handoff_arguments(const std::string& id, bool live,
                                           bool psyche) {
  // Options first, then "--": an id that begins with "-" stays the id.
  std::vector<std::string> args{"poll"};
  if (psyche) {
    args.emplace_back("--psyche");
  } else if (live) {
    args.emplace_back("--live");
  }
  args.insert(args.end(), {"--", id, "listen"});
  return args;
}

EnvVars handoff_environment(const EnvVars& vars) {
  EnvVars out;
  for (const auto& var : vars) {
    if (ascii_iequals(var.first, kHandoffChild) ||
        ascii_iequals(var.first, kTrampolineGuard))
      continue;
    out.push_back(var);
  }
  out.emplace_back(kHandoffChild, "1");
  out.emplace_back(kTrampolineGuard, "1");
  return out;
}

}  // namespace zelk
