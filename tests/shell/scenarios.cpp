#include "tests/shell/scenarios.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vlt::shell_test {

namespace {

using app::CommandReply;
using app::EventFn;
using app::ReplyFn;

// The settings record of the scripted snapshots, consent given unless
// `accepted_version` is 0.
std::string settings_json(std::string_view theme, int accepted_version = 1) {
  return fmt::format(
      R"({{"schemaVersion":1,"installId":"8f0c1e52-5d2a-4f43-9d8e-0f5a3c1b7e21",)"
      R"("consent":{{"acceptedVersion":{1},"acceptedAt":"2026-01-01T00:00:00Z","analytics":false,"crashReports":false}},)"
      R"("checkOnOpen":true,"backgroundDownload":true,"tray":true,"startWithWindows":false,"updateWhenClosed":false,)"
      R"("bandwidthLimit":0,"pauseOnMetered":true,"quietHours":{{"enabled":false,"startHour":23,"endHour":7}},)"
      R"("libraryDir":"/home/player/Games","language":"en","theme":"{0}","offlineMode":false,"logLevel":"info",)"
      R"("cleanPreviousAfterLaunch":false,"launcherChannel":"stable","games":{{}},"baseUrl":"https://updates.veltrane.example/",)"
      R"("notifications":true,"tourSeen":true}})",
      theme, accepted_version);
}

// What a scripted snapshot may vary.
struct SnapshotParts {
  std::string settings;
  std::string_view display_name_json = R"("Iron Meridian")";
  bool consent_required = false;
  std::string version = "0.1.3";
  std::string_view links = "{}";
  std::string_view news_feed = "null";
};

// A snapshot as the dispatcher writes it: one installed game.
std::string snapshot_json(const SnapshotParts& parts) {
  return fmt::format(
      R"({{"version":"{3}","buildLabel":"test","unsigned":false,"consentRequired":{2},"consentVersion":1,)"
      R"("settings":{0},)"
      R"("catalogLoaded":true,"catalogError":null,"checking":false,"lastCheckAt":"2026-12-13T10:00:00Z",)"
      R"("launcherUpdate":null,"metered":false,"quietHoursNow":false,"games":[)"
      R"({{"entry":{{"id":"irm","displayName":{1},"tagline":"Hold the line.","description":"A test game.",)"
      R"("art":{{"cover":null,"hero":null,"screenshots":[]}},"access":"public","defaultChannel":"stable",)"
      R"("channels":{{"stable":{{"latestBuild":12,"latestManifest":"m.json","latestManifestSha256":"00",)"
      R"("version":"1.2.0","minBuild":1,"withdrawn":[],"downloadSizeBytes":1073741824,"installSizeBytes":2147483648,)"
      R"("releasedAt":"2026-12-01T00:00:00Z"}}}},"newsFeedUrl":{5},"links":{4},"systemRequirements":[],"preserve":[],"order":1}},)"
      R"("channel":"stable","channels":["stable","alpha"],"autoUpdate":true,"installDir":"/home/player/Games/irm",)"
      R"("latest":{{"latestBuild":12,"latestManifest":"m.json","latestManifestSha256":"00","version":"1.2.0","minBuild":1,)"
      R"("withdrawn":[],"downloadSizeBytes":1073741824,"installSizeBytes":2147483648,"releasedAt":"2026-12-01T00:00:00Z"}},)"
      R"("installed":{{"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2.0",)"
      R"("installedAt":"2026-12-02T00:00:00Z","networkCompatId":"n1","previous":null,"firstLaunchOk":true,"lastVerifiedAt":null}},)"
      R"("status":"installed","job":null,"running":false,"updateWhenClosed":false,"resumable":false,"prereqMissing":null,)"
      R"("releaseNotes":[],"updateDismissed":false}}],"baseUrl":"https://updates.veltrane.example/"}})",
      parts.settings, parts.display_name_json, parts.consent_required, parts.version, parts.links,
      parts.news_feed);
}

std::string snapshot_json(std::string_view theme, std::string_view display_name_json) {
  return snapshot_json(
      SnapshotParts{.settings = settings_json(theme), .display_name_json = display_name_json});
}

constexpr std::string_view kBusyError =
    R"({"detail":"","kind":"busy","message":"Another operation is in progress.","retryable":true})";

// Answers the commands the page and the bridge tests use; every other one of
// the thirty succeeds with null.
// `snapshot_delay`: how long the snapshot takes to come, as on a slow start.
app::CommandHandler scripted(std::string snapshot, EventFn events, bool snapshot_fails = false,
                             std::chrono::milliseconds snapshot_delay = {}) {
  return [snapshot = std::move(snapshot), events = std::move(events), snapshot_fails,
          snapshot_delay](std::string name, std::string args, ReplyFn reply) {
    if (name == "get_snapshot") {
      if (snapshot_fails) return reply(CommandReply{false, std::string(kBusyError)});
      if (snapshot_delay.count() == 0) return reply(CommandReply{true, snapshot});
      std::thread([reply = std::move(reply), snapshot, snapshot_delay] {
        std::this_thread::sleep_for(snapshot_delay);
        reply(CommandReply{true, snapshot});
      }).detach();
      return;
    }
    if (name == "free_space")
      return reply(CommandReply{true, fmt::format(R"({{"echo":{}}})", args)});
    if (name == "install_prereqs") return reply(CommandReply{false, std::string(kBusyError)});
    if (name == "refresh") {
      // Replies from a worker and emits from it, as the async commands do.
      std::thread([reply = std::move(reply), events] {
        reply(CommandReply{});
        events(
            "progress",
            R"({"gameId":"irm","progress":{"bytesDone":512,"bytesTotal":1024,"chunksDone":1,"chunksTotal":2,)"
            R"("filesDone":0,"filesTotal":1,"phase":"downloading","rateBps":100}})");
        events("state-changed", "null");
        events("not-an-event", "null");
      }).detach();
      return;
    }
    reply(CommandReply{});
  };
}

// The frame with texts that hold markup everywhere the back end or the
// catalogue supplies one, and commands that fail in each of the three ways
// the page shows: an error record, an argument error and a plain text.
constexpr std::string_view kMarkupName = R"(<img src=x onerror=\"window.__pwned=1\"><b>Bold</b>)";

std::string frame_snapshot() {
  return fmt::format(
      R"({{"version":"0.2.0","buildLabel":"test","unsigned":true,"consentRequired":false,"consentVersion":1,)"
      R"("settings":{0},)"
      R"("catalogLoaded":true,"catalogError":{{"kind":"other","message":"<u>catalogue</u> refused","detail":"","retryable":false}},)"
      R"("checking":false,"lastCheckAt":"not a time","launcherUpdate":{{"version":"0.3.0","notes":"<em>notes</em>","ready":true}},)"
      R"("metered":false,"quietHoursNow":false,"games":[)"
      // An installed game whose new build has not been played yet.
      R"({{"entry":{{"id":"irm","displayName":"{1}","tagline":"<s>tag</s>","description":"<script>window.__pwned=2</script><i>desc</i>",)"
      R"("art":{{"cover":null,"hero":null,"screenshots":[]}},"access":"public","defaultChannel":"stable",)"
      R"("channels":{{}},"newsFeedUrl":"news/irm.json","links":{{"website":"https://veltrane.example/<b>","privacy":"https://p/"}},)"
      R"("systemRequirements":["<b>8 GB</b> memory"],"preserve":[],"order":1,)"
      R"("pcRequirements":{{"schemaVersion":1,"updatedAt":"2026-02-30x","minimum":{{"os":"<b>os</b>","ram":8}}}}}},)"
      R"("channel":"stable","channels":["stable","alpha"],"autoUpdate":true,"installDir":"/home/player/Games/irm",)"
      R"("latest":{{"latestBuild":12,"latestManifest":"m.json","latestManifestSha256":"00","version":"1.2.0","minBuild":1,)"
      R"("withdrawn":[],"downloadSizeBytes":1073741824,"installSizeBytes":2147483648,"releasedAt":"2026-12-01T00:00:00Z"}},)"
      R"("installed":{{"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2.0",)"
      R"("installedAt":"2026-12-02T00:00:00Z","networkCompatId":"n1","previous":{{"buildId":11,"channel":"stable","version":"1.1.0"}},)"
      R"("firstLaunchOk":false,"lastVerifiedAt":null}},)"
      R"("status":"installed","job":null,"running":false,"updateWhenClosed":false,"resumable":false,"prereqMissing":"<b>runtime</b>",)"
      R"("releaseNotes":["<b>note</b>"],"updateDismissed":false}},)"
      // A game from the update service without art, its install stopped by an error.
      R"({{"entry":{{"id":"tidewright","displayName":"Tidewright","tagline":"Sail","description":"d",)"
      R"("art":{{"cover":null,"hero":null,"screenshots":["s.jpg"]}},"access":"public","defaultChannel":"stable",)"
      R"("channels":{{}},"newsFeedUrl":null,"links":{{}},"systemRequirements":[],"preserve":[],"order":2}},)"
      R"("channel":"stable","channels":[],"autoUpdate":true,"installDir":"/home/player/Games/tidewright","latest":null,)"
      R"("installed":null,"status":"paused","job":{{"kind":"installing","progress":null,"paused":false,)"
      R"("error":{{"kind":"other","message":"<b>disk</b> failed","detail":"<i>detail</i>","retryable":false}},)"
      R"("finished":true,"message":null}},"running":false,"updateWhenClosed":false,"resumable":true,"prereqMissing":null,)"
      R"("releaseNotes":[],"updateDismissed":false}}],"baseUrl":"https://updates.veltrane.example/"}})",
      settings_json("dark"), kMarkupName);
}

constexpr std::string_view kNews =
    R"({"items":[{"title":"<img src=x onerror=\"window.__pwned=3\">one","date":"2026-12-01","url":"https://veltrane.example/1",)"
    R"("summary":"<b>s</b>"},null,"text",{"title":"two","url":{"href":"https://x/"}},{"title":"three"},{"title":"four"},)"
    R"({"title":"five"},{"title":"six"},{"title":"seven"},{"title":"eight"}]})";

app::CommandHandler frame_handler(EventFn) {
  auto opened = std::make_shared<std::string>("null");
  auto held = std::make_shared<ReplyFn>();
  return [snapshot = frame_snapshot(), opened, held](std::string name, std::string args,
                                                     ReplyFn reply) {
    // Free space of "/slow" (one byte) is answered only after the next
    // free-space request (1 TiB) has been answered: the replies cross.
    if (name == "free_space") {
      if (args.find(R"("/slow")") != std::string::npos) {
        *held = std::move(reply);
        return;
      }
      reply(CommandReply{true, "1099511627776"});
      if (*held) std::exchange(*held, nullptr)(CommandReply{true, "1"});
      return;
    }
    if (name == "get_snapshot") return reply(CommandReply{true, snapshot});
    if (name == "get_news") return reply(CommandReply{true, std::string(kNews)});
    if (name == "play") return reply(CommandReply{false, std::string(kBusyError)});
    if (name == "install_prereqs") {
      return reply(CommandReply{
          false,
          R"({"detail":"","kind":"gameRunning","message":"The game is running.","retryable":true})"});
    }
    if (name == "verify_repair") {
      return reply(CommandReply{
          false,
          R"({"detail":"<i>at step 3</i>","kind":"other","message":"<b>verify</b> failed","retryable":false})"});
    }
    if (name == "open_folder") {
      return reply(CommandReply{
          false, R"("invalid args `{}` for command `open_folder`: missing field `gameId`")"});
    }
    if (name == "rollback")
      return reply(CommandReply{false, R"("The folder could not be opened.")"});
    // The last link the page asked to open, for the test to read back.
    if (name == "open_url") {
      *opened = args;
      return reply(CommandReply{});
    }
    if (name == "diagnostics") return reply(CommandReply{true, *opened});
    reply(CommandReply{});
  };
}

// The first-run screen, the settings form and the tour against a back end
// that remembers what it was sent. Every snapshot has a new version
// ("0.1.<n>"). Continue fails while offline mode is ticked; a save with the log level "debug" is
// answered, with a failure, only once the game page asks for its news. The
// free-space request for "@log" answers with the number of snapshots sent and
// every consent and save request.
struct FormsBackEnd {
  std::mutex mutex;
  bool accepted = false;
  int snapshots = 0;
  std::string settings = settings_json("dark", 0);
  std::vector<std::string> log;
  ReplyFn held;

  std::string snapshot() {
    return snapshot_json(SnapshotParts{
        .settings = settings,
        .consent_required = !accepted,
        .version = fmt::format("0.1.{}", ++snapshots),
        .links = R"({"privacy":"https://veltrane.example/privacy-test"})",
        .news_feed = R"("news/irm.json")",
    });
  }
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

app::CommandHandler forms_handler(EventFn) {
  auto back = std::make_shared<FormsBackEnd>();
  return [back](std::string name, std::string args, ReplyFn reply) {
    std::unique_lock lock(back->mutex);
    constexpr std::string_view kSaveFailed =
        R"({"detail":"","kind":"other","message":"The settings could not be saved.","retryable":false})";
    if (name == "get_snapshot") return reply(CommandReply{true, back->snapshot()});
    if (name == "accept_consent") {
      back->log.push_back(name + " " + args);
      if (args.find(R"("offlineMode":true)") != std::string::npos)
        return reply(CommandReply{false, std::string(kSaveFailed)});
      back->accepted = true;
      back->settings = settings_json("dark", 1);
      // As the launcher does, the stored settings keep the chosen switch
      // (the page tells the player when it comes back off).
      if (args.find(R"("updateWhenClosed":true)") != std::string::npos) {
        constexpr std::string_view kOff = R"("updateWhenClosed":false)";
        back->settings.replace(back->settings.find(kOff), kOff.size(),
                               R"("updateWhenClosed":true)");
      }
      return reply(CommandReply{true, back->snapshot()});
    }
    if (name == "save_settings") {
      back->log.push_back(name + " " + args);
      if (args.find(R"("logLevel":"debug")") != std::string::npos) {
        back->held = std::move(reply);
        return;
      }
      constexpr std::string_view kPrefix = R"({"settings":)";
      if (args.starts_with(kPrefix) && args.ends_with("}")) {
        back->settings = args.substr(kPrefix.size(), args.size() - kPrefix.size() - 1);
      }
      return reply(CommandReply{true, back->snapshot()});
    }
    if (name == "get_news") {
      auto held = std::exchange(back->held, nullptr);
      lock.unlock();
      if (held) held(CommandReply{false, std::string(kSaveFailed)});
      return reply(CommandReply{true, R"({"items":[]})"});
    }
    if (name == "free_space" && args.find(R"("@log")") != std::string::npos) {
      std::string list;
      for (const auto& entry : back->log) list += (list.empty() ? "" : ",") + json_string(entry);
      return reply(CommandReply{
          true, fmt::format(R"({{"snapshots":{},"log":[{}]}})", back->snapshots, list)});
    }
    if (name == "diagnostics")
      return reply(CommandReply{true, json_string("Veltrane launcher diagnostics\nreport")});
    reply(CommandReply{});
  };
}

// Layout tests: the page stages the snapshot it is to be shown, built in the
// test, by asking the free space of "@stage" with the snapshot beside it; the
// back end answers it from then on and tells the page its state changed.
// "@progress" with a payload sends that progress event. Every other command
// is noted with its arguments (consent and settings are answered with the
// staged snapshot); the free space of "@calls" answers the notes as a JSON
// list and starts a new one. "@hold" with a command name keeps that
// command's replies back, as a slow launcher does, until "@release".
struct StagedBackEnd {
  std::mutex mutex;
  std::string snapshot = snapshot_json("dark", R"("Iron Meridian")");
  std::vector<std::string> calls;
  std::string held_command;
  std::vector<ReplyFn> held;
};

// The member after the path in arguments the page wrote as {"path":"@x","name":...}.
std::optional<std::string> staged_member(const std::string& args, std::string_view prefix) {
  if (!args.starts_with(prefix) || !args.ends_with("}")) return std::nullopt;
  return args.substr(prefix.size(), args.size() - prefix.size() - 1);
}

app::CommandHandler staged_handler(EventFn events) {
  auto back = std::make_shared<StagedBackEnd>();
  return [back, events = std::move(events)](std::string name, std::string args, ReplyFn reply) {
    if (name == "get_snapshot") {
      std::string snapshot;
      {
        std::lock_guard lock(back->mutex);
        snapshot = back->snapshot;
      }
      return reply(CommandReply{true, std::move(snapshot)});
    }
    if (name == "free_space") {
      if (auto snapshot = staged_member(args, R"({"path":"@stage","snapshot":)")) {
        {
          std::lock_guard lock(back->mutex);
          back->snapshot = std::move(*snapshot);
        }
        reply(CommandReply{});
        return events("state-changed", "null");
      }
      if (auto payload = staged_member(args, R"({"path":"@progress","payload":)")) {
        reply(CommandReply{});
        return events("progress", *payload);
      }
      if (auto command = staged_member(args, R"({"path":"@hold","command":)")) {
        {
          std::lock_guard lock(back->mutex);
          back->held_command = std::move(*command);
        }
        return reply(CommandReply{});
      }
      if (args == R"({"path":"@release"})") {
        std::vector<ReplyFn> held;
        {
          std::lock_guard lock(back->mutex);
          back->held_command.clear();
          held.swap(back->held);
        }
        for (auto& answer : held) answer(CommandReply{});
        return reply(CommandReply{});
      }
      if (args == R"({"path":"@calls"})") {
        std::vector<std::string> calls;
        {
          std::lock_guard lock(back->mutex);
          calls.swap(back->calls);
        }
        return reply(CommandReply{true, fmt::format("[{}]", fmt::join(calls, ","))});
      }
    }
    std::string snapshot;
    {
      // The bridge passes only the thirty command names, so the name needs no escaping.
      std::lock_guard lock(back->mutex);
      back->calls.push_back(fmt::format(R"({{"name":"{}","args":{}}})", name, args));
      if (back->held_command == fmt::format(R"("{}")", name)) {
        back->held.push_back(std::move(reply));
        return;
      }
      snapshot = back->snapshot;
    }
    // The commands that answer with a snapshot answer with the staged one.
    if (name == "accept_consent" || name == "save_settings")
      return reply(CommandReply{true, std::move(snapshot)});
    reply(CommandReply{});
  };
}

const std::array<Scenario, 6> kScenarios = {{
    {"staged", staged_handler},
    {"forms", forms_handler},
    {"frame", frame_handler},
    {"basic",
     [](EventFn e) { return scripted(snapshot_json("dark", R"("Iron Meridian")"), std::move(e)); }},
    {"light",
     [](EventFn e) {
       // The page waits for its first snapshot a while, in the player's theme.
       return scripted(snapshot_json("light", R"("Iron Meridian")"), std::move(e), false,
                       std::chrono::milliseconds(800));
     }},
    {"boot-failure",
     [](EventFn e) { return scripted(snapshot_json("dark", R"("x")"), std::move(e), true); }},
}};

}  // namespace

std::span<const Scenario> scenarios() { return kScenarios; }

}  // namespace vlt::shell_test
