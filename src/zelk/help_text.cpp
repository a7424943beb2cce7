#include "zelk/help_text.h"

#include <string_view>

namespace zelk {

// The pages are laid out by hand, one text line per source line.
// clang-format off
const HelpPage kZelkPage = {
     "zelk: the drav listener. It runs beside one agent session, waits for\n"
     "messages from other listeners, alarms and stop requests, and writes\n"
     "event lines for the agent on standard output. The other commands send\n"
     "messages, schedule alarms and look at or stop listeners.\n",
     "zelk <command> [OPTIONS] [ARGS]...\n"
     "zelk help [<command>]\n",
     "Run \"zelk help <command>\" or \"zelk <command> --help\" for a command's\n"
     "page.\n"
     "\n"
     "Exit status:\n"
     "  0    done\n"
     "  1    the command failed, or found nothing to act on\n" ZELK_USAGE_STATUS
     "       (an unknown command among them)\n"
     "  101  fatal stop: no home can be determined or made (see below)\n"
     "  zelk poll has more; see its page.\n"
     "\n"
     "Environment:\n"
     "  DRAV_HOME     the drav home; when unset or empty, LOCALAPPDATA/drav,\n"
     "                else USERPROFILE/AppData/Local/drav, else (not on\n"
     "                Windows) XDG_DATA_HOME/drav or ~/.local/share/drav\n"
     "  DRAV_TRACE    set, not empty and not 0: the listener (zelk poll)\n"
     "                writes trace lines on standard error\n"
     "  NO_COLOR      set and not empty: status and warning lines without\n"
     "                colour escapes\n"
     "\n"
     "Example:\n"
     "  zelk poll reviewer &\n"
     "  zelk send --from author reviewer \"ready for review\"\n"};
// clang-format on

namespace {

// Help lines fit a terminal of this many columns.
constexpr std::size_t kHelpColumns = 80;

// "  <name>" padded to the description column (the description on the next
// line when the name reaches it), then the description's words wrapped to
// fit kHelpColumns, continuation lines under the first. Texts are ASCII.
std::string help_entry(const std::string& name, const std::string& about,
                       std::size_t column) {
  std::string out = "  " + name;
  if (about.empty()) return out + "\n";
  if (out.size() >= column) {
    out += '\n' + std::string(column, ' ');
  } else {
    out.append(column - out.size(), ' ');
  }
  const std::size_t room = kHelpColumns - column;
  std::size_t used = 0;
  std::size_t start = 0;
  while (start < about.size()) {
    std::size_t end = about.find(' ', start);
    if (end == std::string::npos) end = about.size();
    const std::size_t len = end - start;
    if (len > 0) {
      if (used > 0 && used + 1 + len > room) {
        out += '\n' + std::string(column, ' ');
        used = 0;
      } else if (used > 0) {
        out += ' ';
        ++used;
      }
      out.append(about, start, len);
      used += len;
    }
    start = end + 1;
  }
  return out + "\n";
}

class HelpFormatter final : public CLI::Formatter {
 public:
  explicit HelpFormatter(const HelpPage* page) : page_(page) {}

  std::string make_option(const CLI::Option* opt,
                          bool is_positional) const override {
    return help_entry(make_option_name(opt, is_positional) +
                          make_option_opts(opt),
                      make_option_desc(opt), get_column_width());
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    return help_entry(sub->get_display_name(true), sub->get_description(),
                      get_column_width());
  }

  std::string make_description(const CLI::App* app) const override {
    return page_ ? std::string(page_->about) + '\n'
                 : CLI::Formatter::make_description(app);
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (!page_) return CLI::Formatter::make_usage(app, std::move(name));
    // Continuation lines line up under the first.
    std::string out;
    std::string_view lines = page_->usage;
    const char* lead = "Usage: ";
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      out += lead;
      out += lines.substr(0, end);
      out += '\n';
      lead = "       ";
      lines.remove_prefix(end == std::string_view::npos ? lines.size()
                                                        : end + 1);
    }
    return out;
  }

  std::string make_footer(const CLI::App* app) const override {
    return page_ ? std::string(page_->footer)
                 : CLI::Formatter::make_footer(app);
  }

 private:
  const HelpPage* page_;  // null: CLI11's own layout
};

}  // namespace

std::shared_ptr<CLI::Formatter> help_formatter(const HelpPage* page) {
  auto formatter = std::make_shared<HelpFormatter>(page);
  formatter->column_width(30);
  return formatter;
}

std::string help_page(const CLI::App& app) {
  // App::help() would show the page of the command being parsed (help).
  std::string name = app.get_name();
  for (const CLI::App* up = app.get_parent(); up; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

}  // namespace zelk
