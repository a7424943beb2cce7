// zelk __ids: the listener ids this home knows, for shell completion.
#include <set>
#include <string>

#include "common/home_layout.h"
#include "common/nestory.h"
#include "common/registry.h"
#include "platform/platform.h"
#include "zelk/commands.h"
#include "zelk/operator_text.h"

namespace zelk {

namespace {

int list_ids() {
  const fs::path home = find_home_dir();
  const fs::path nestory = HomeLayout(home).nestory();
  std::set<std::string> ids;
  // Both sources are best effort: completion offers what it can find.
  if (auto rows = read_agents(nestory)) {
    for (const auto& row : *rows) ids.insert(row.id);
  }
  std::string err;
  if (auto entries = platform::list_directory(nestory, &err)) {
    for (const auto& name : *entries) {
      auto id = platform::path_to_utf8_strict(name);
      // A perch is a directory; the registry's files are not.
      if (!id || !platform::list_directory(nestory / name, &err)) continue;
      ids.insert(*id);
    }
  }
  std::string out;
  for (const auto& id : ids) {
    // One id a line: an id that is not valid, a line feed in it say, would
    // break the list.
    if (validate_listener_id(id)) out += id + '\n';
  }
  return print_out(out) ? kExitDone : kExitFailed;
}

struct IdsRequest {};

void add_ids_options(CLI::App&, IdsRequest&) {}

int run_ids(const IdsRequest&) { return list_ids(); }

}  // namespace

// For shell completion, so it is left out of --help.
extern const Command kIdsCommand = {
    .name = "__ids",
    .summary = "Print the known listener ids",
    .hidden = true,
    .add = bind_request<IdsRequest, add_ids_options, run_ids>,
};

}  // namespace zelk
