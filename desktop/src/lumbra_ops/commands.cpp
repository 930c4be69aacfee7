#include "lumbra_ops/commands.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "lumbra_app/publish.hpp"
#include "lumbra_app/stubs.hpp"
#include "lumbra_ops/access.hpp"
#include "lumbra_ops/changes.hpp"
#include "lumbra_ops/pages.hpp"
#include "lumbra_ops/update.hpp"

namespace zorvik::desktop {

namespace {

using Body = std::function<CommandAnswer()>;

CommandAnswer answer_of(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return std::string("null");
}

CommandAnswer no_result() { return std::unexpected(std::string("NO_RESULT")); }

// The exact name: the length first, then the bytes.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Runs `body` and answers its result; a body that throws answers
// `fallback`.
void answer_with(const CommandReply& reply, const Body& body, const CommandAnswer& fallback) {
  try {
    reply(body());
  } catch (...) {
    reply(fallback);
  }
}

}  // namespace

// What a command's table entry runs once the shell has read its arguments:
// the context it needs, then the command's own entry.
struct CommandContext {
  const Commands::Parts& parts;
  Shell* shell;
  const CommandReply& reply;

  const Lumbra& app() const { return parts.app; }

  // A task on the runtime's workers; in mock mode, when `pauses`, the task
  // first waits the mock pause on the blocking pool and runs there.
  void task(bool pauses, Body body) const {
    if (pauses && app().mock()) {
      blocking(true, std::move(body));
      return;
    }
    // Refused at shut-down: the dropped task's reply answers "NO_RESULT".
    parts.runtime.spawn([reply = reply, body = std::move(body)] { answer_with(reply, body, no_result()); });
  }

  // A job of the blocking pool, after the mock pause when `pauses`; one
  // that gives no result answers `fallback`.
  void blocking(bool pauses, Body body, CommandAnswer fallback = no_result()) const {
    const bool pause = pauses && app().mock();
    const Lumbra& a = app();
    // A job the pool drops unrun answers `fallback` as it goes; one that ran
    // has answered first.
    auto dropped = std::make_shared<AnswerWhenGone>(reply, fallback);
    parts.runtime.spawn_blocking([&a, pause, dropped, body = std::move(body)] {
      if (pause) a.clock().sleep_for(kMockPause);
      answer_with(dropped->reply, body, dropped->fallback);
    });
  }

  struct AnswerWhenGone {
    AnswerWhenGone(CommandReply r, CommandAnswer f) : reply(std::move(r)), fallback(std::move(f)) {}
    ~AnswerWhenGone() { reply(fallback); }
    AnswerWhenGone(const AnswerWhenGone&) = delete;
    AnswerWhenGone& operator=(const AnswerWhenGone&) = delete;
    CommandReply reply;
    CommandAnswer fallback;
  };

  // Opens one page of the web site, answering the opener's result.
  static CommandAnswer open_page(const Lumbra& app, const std::string& address) {
    return answer_of(open_lumbra_page(app, address));
  }
};

namespace {

using Entry = void (*)(const CommandContext& c, std::string_view name, const JsonNode& args);

// Reads one argument the shell's way; a refusal answers at once and
// nothing of the command runs.
template <class T, class Read>
std::optional<T> arg(const CommandContext& c, std::string_view name, const JsonNode& args, std::string_view arg_name,
                     Read&& read) {
  auto value = command_arg<T>(name, args, arg_name, std::forward<Read>(read));
  if (!value) {
    c.reply(std::unexpected(std::move(value).error()));
    return std::nullopt;
  }
  return std::move(*value);
}

void get_view(const CommandContext& c, std::string_view, const JsonNode&) { c.reply(c.app().view().json()); }

void start_pairing(const CommandContext& c, std::string_view, const JsonNode&) {
  c.reply(answer_of(c.parts.pairings.start_pairing()));
}

void stub_connect_assistant(const CommandContext& c, std::string_view name, const JsonNode& args) {
  auto id = arg<std::string>(c, name, args, "id", read_text_arg);
  if (!id) return;
  if (!c.app().mock()) return c.reply(std::unexpected(std::string("UNSUPPORTED")));
  connect_later(c.app(), kStubConnectDelay, std::move(*id));
  c.reply.done();
}

void new_code(const CommandContext& c, std::string_view, const JsonNode&) {
  Pairings& pairings = c.parts.pairings;
  c.task(true, [&pairings] { return answer_of(pairings.new_code()); });
}

void sign_in(const CommandContext& c, std::string_view, const JsonNode&) {
  const Lumbra& app = c.app();
  c.task(true, [&app] { return CommandContext::open_page(app, lumbra_page("/auth?next=%2Fdashboard")); });
}

void open_activation(const CommandContext& c, std::string_view, const JsonNode&) {
  const Lumbra& app = c.app();
  c.task(true, [&app]() -> CommandAnswer {
    // Copied under the lock, opened after it.
    const auto url = app.with_state([](const Lumbra::Inner& s) { return s.pairing_session.activation_url; });
    if (!url) return std::unexpected(std::string("NO_CODE"));
    return CommandContext::open_page(app, *url);
  });
}

void open_computer_page(const CommandContext& c, std::string_view, const JsonNode&) {
  const Lumbra& app = c.app();
  c.task(true, [&app]() -> CommandAnswer {
    std::optional<std::string> id;
    if (app.mock()) {
      id = "preview";
    } else {
      id = app.with_state([](const Lumbra::Inner& s) -> std::optional<std::string> {
        if (!s.status || !s.status->binding_id || s.status->binding_id->empty()) return std::nullopt;
        return s.status->binding_id;
      });
    }
    if (!id) return std::unexpected(std::string("NO_COMPUTER"));
    return CommandContext::open_page(app, lumbra_page("/devices/" + *id));
  });
}

void open_assistant_page(const CommandContext& c, std::string_view name, const JsonNode& args) {
  auto id = arg<std::string>(c, name, args, "id", read_text_arg);
  if (!id) return;
  const Lumbra& app = c.app();
  c.task(true, [&app, id = std::move(*id)]() -> CommandAnswer {
    // The two connector pages only, matched exactly.
    if (id != "claude" && id != "chatgpt") return std::unexpected(std::string("ADDRESS_REJECTED"));
    return CommandContext::open_page(app, lumbra_page("/plugins#" + id));
  });
}

void check_for_updates(const CommandContext& c, std::string_view, const JsonNode&) {
  const UpdateRun& run = c.parts.update_run;
  c.blocking(false, [&run]() -> CommandAnswer { return run ? run() : no_result(); });
}

void set_paused(const CommandContext& c, std::string_view name, const JsonNode& args) {
  auto paused = arg<bool>(c, name, args, "paused", read_bool_arg);
  if (!paused) return;
  const Lumbra& app = c.app();
  c.task(false, [&app, paused = *paused] { return answer_of(toggle_pause(app, paused)); });
}

void stop_share(const CommandContext& c, std::string_view, const JsonNode&) {
  const Lumbra& app = c.app();
  c.task(true, [&app] { return answer_of(stop_sharing(app)); });
}

void pick_folders(const CommandContext& c, std::string_view, const JsonNode&) {
  Shell* shell = c.shell;
  // No failure answer: a chooser that cannot open gives none.
  c.blocking(
      false,
      [shell]() -> CommandAnswer {
        std::optional<std::vector<std::string>> chosen;
        if (shell != nullptr) chosen = shell->choose_folders();
        JsonWriter out;
        out.begin_array();
        if (chosen) {
          for (const auto& folder : *chosen) out.string(folder);
        }
        out.end_array();
        return out.take();
      },
      std::string("[]"));
}

void save_access(const CommandContext& c, std::string_view name, const JsonNode& args) {
  auto access = arg<stubs::Access>(c, name, args, "access", stubs::Access::read_json);
  if (!access) return;
  const Lumbra& app = c.app();
  const SystemHooks& hooks = c.parts.hooks;
  c.blocking(true, [&app, &hooks, access = std::move(*access)] { return answer_of(apply_access(app, hooks, access)); });
}

void change(const CommandContext& c, std::string_view name, const JsonNode& args) {
  auto what = arg<Change>(c, name, args, "change", Change::read_json);
  if (!what) return;
  const Lumbra& app = c.app();
  Shell* shell = c.shell;
  c.blocking(true, [&app, shell, what = std::move(*what)]() -> CommandAnswer {
    if (shell == nullptr) return no_result();
    return answer_of(apply_change(app, *shell, what));
  });
}

void stub_set_full_access(const CommandContext& c, std::string_view name, const JsonNode& args) {
  auto enabled = arg<bool>(c, name, args, "enabled", read_bool_arg);
  if (!enabled) return;
  const Lumbra& app = c.app();
  const SystemHooks& hooks = c.parts.hooks;
  c.blocking(true, [&app, &hooks, enabled = *enabled] { return answer_of(set_full_access(app, hooks, enabled)); });
}

void stub_request_permission(const CommandContext& c, std::string_view name, const JsonNode& args) {
  auto id = arg<stubs::PermissionId>(c, name, args, "id", stubs::read_permission_id);
  if (!id) return;
  const Lumbra& app = c.app();
  c.task(true, [&app, id = *id]() -> CommandAnswer {
    if (auto gate = app.stub(); !gate) return std::unexpected(gate.error());
    stub_later(app, kStubGrantDelay, id);
    return std::string("null");
  });
}

struct Named {
  std::string_view name;
  Entry entry;
};

constexpr std::array<Named, 16> kCommands{{
    {"get_view", get_view},
    {"start_pairing", start_pairing},
    {"new_code", new_code},
    {"sign_in", sign_in},
    {"open_activation", open_activation},
    {"open_computer_page", open_computer_page},
    {"open_assistant_page", open_assistant_page},
    {"check_for_updates", check_for_updates},
    {"set_paused", set_paused},
    {"stop_share", stop_share},
    {"pick_folders", pick_folders},
    {"save_access", save_access},
    {"change", change},
    {"stub_set_full_access", stub_set_full_access},
    {"stub_request_permission", stub_request_permission},
    {"stub_connect_assistant", stub_connect_assistant},
}};

}  // namespace

UpdateRun update_run(const Updates& updates) {
  return [&updates]() -> std::expected<std::string, std::string> {
    auto outcome = updates.run();
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return outcome->json();
  };
}

bool Commands::route(std::string_view name, const JsonNode& args, const CommandReply& reply) {
  for (const auto& c : kCommands) {
    if (!same_name(c.name, name)) continue;
    const CommandContext context{parts_, shell_.load(), reply};
    try {
      c.entry(context, c.name, args);
    } catch (...) {
      reply(no_result());
    }
    return true;
  }
  return false;
}

}  // namespace zorvik::desktop
