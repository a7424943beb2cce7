#include "zelk/handoff.h"

#include "common/ascii.h"

namespace zelk {

namespace {

constexpr const char* kHandoffChild = "ZELK_HANDOFF_CHILD";
constexpr const char* kTrampolineGuard = "DRAV_TRAMPOLINE_GUARD";

}  // namespace

std::vector<std::string> handoff_arguments(const std::string& id, bool live,
                                           bool psyche) {
  const char* flag = psyche ? "--psyche" : live ? "--live" : nullptr;
  // The form every zelk reads, an installed older one included: the id
  // first, then the mode, then the flag.
  if (id.empty() || id.front() != '-') {
    std::vector<std::string> args{"poll", id, "listen"};
    if (flag) args.emplace_back(flag);
    return args;
  }
  // An id that begins with "-" would be read as an option: the flag first,
  // then "--".
  std::vector<std::string> args{"poll"};
  if (flag) args.emplace_back(flag);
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
