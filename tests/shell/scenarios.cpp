#include "tests/shell/scenarios.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

namespace vlt::shell_test {

namespace {

using app::CommandReply;
using app::EventFn;
using app::ReplyFn;

// A snapshot as the dispatcher writes it: one installed game.
std::string snapshot_json(std::string_view theme, std::string_view display_name_json) {
  return fmt::format(
      R"({{"version":"0.1.3","buildLabel":"test","unsigned":false,"consentRequired":false,"consentVersion":1,)"
      R"("settings":{{"schemaVersion":1,"installId":"8f0c1e52-5d2a-4f43-9d8e-0f5a3c1b7e21",)"
      R"("consent":{{"acceptedVersion":1,"acceptedAt":"2026-01-01T00:00:00Z","analytics":false,"crashReports":false}},)"
      R"("checkOnOpen":true,"backgroundDownload":true,"tray":true,"startWithWindows":false,"updateWhenClosed":false,)"
      R"("bandwidthLimit":0,"pauseOnMetered":true,"quietHours":{{"enabled":false,"startHour":23,"endHour":7}},)"
      R"("libraryDir":"/home/player/Games","language":"en","theme":"{}","offlineMode":false,"logLevel":"info",)"
      R"("cleanPreviousAfterLaunch":false,"launcherChannel":"stable","games":{{}},"baseUrl":"https://updates.veltrane.example/",)"
      R"("notifications":true,"tourSeen":true}},)"
      R"("catalogLoaded":true,"catalogError":null,"checking":false,"lastCheckAt":"2026-12-13T10:00:00Z",)"
      R"("launcherUpdate":null,"metered":false,"quietHoursNow":false,"games":[)"
      R"({{"entry":{{"id":"irm","displayName":{},"tagline":"Hold the line.","description":"A test game.",)"
      R"("art":{{"cover":null,"hero":null,"screenshots":[]}},"access":"public","defaultChannel":"stable",)"
      R"("channels":{{"stable":{{"latestBuild":12,"latestManifest":"m.json","latestManifestSha256":"00",)"
      R"("version":"1.2.0","minBuild":1,"withdrawn":[],"downloadSizeBytes":1073741824,"installSizeBytes":2147483648,)"
      R"("releasedAt":"2026-12-01T00:00:00Z"}}}},"newsFeedUrl":null,"links":{{}},"systemRequirements":[],"preserve":[],"order":1}},)"
      R"("channel":"stable","channels":["stable"],"autoUpdate":true,"installDir":"/home/player/Games/irm",)"
      R"("latest":{{"latestBuild":12,"latestManifest":"m.json","latestManifestSha256":"00","version":"1.2.0","minBuild":1,)"
      R"("withdrawn":[],"downloadSizeBytes":1073741824,"installSizeBytes":2147483648,"releasedAt":"2026-12-01T00:00:00Z"}},)"
      R"("installed":{{"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2.0",)"
      R"("installedAt":"2026-12-02T00:00:00Z","networkCompatId":"n1","previous":null,"firstLaunchOk":true,"lastVerifiedAt":null}},)"
      R"("status":"installed","job":null,"running":false,"updateWhenClosed":false,"resumable":false,"prereqMissing":null,)"
      R"("releaseNotes":[],"updateDismissed":false}}],"baseUrl":"https://updates.veltrane.example/"}})",
      theme, display_name_json);
}

constexpr std::string_view kBusyError =
    R"({"detail":"","kind":"busy","message":"Another operation is in progress.","retryable":true})";

// Answers the commands the page and the bridge tests use; every other one of
// the thirty succeeds with null.
app::CommandHandler scripted(std::string snapshot, EventFn events, bool snapshot_fails = false) {
  return [snapshot = std::move(snapshot), events = std::move(events), snapshot_fails](
             std::string name, std::string args, ReplyFn reply) {
    if (name == "get_snapshot") {
      if (snapshot_fails) return reply(CommandReply{false, std::string(kBusyError)});
      return reply(CommandReply{true, snapshot});
    }
    if (name == "free_space") return reply(CommandReply{true, fmt::format(R"({{"echo":{}}})", args)});
    if (name == "install_prereqs") return reply(CommandReply{false, std::string(kBusyError)});
    if (name == "refresh") {
      // Replies from a worker and emits from it, as the async commands do.
      std::thread([reply = std::move(reply), events] {
        reply(CommandReply{});
        events("progress",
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

const std::array<Scenario, 4> kScenarios = {{
    {"basic", [](EventFn e) { return scripted(snapshot_json("dark", R"("Iron Meridian")"), std::move(e)); }},
    {"light", [](EventFn e) { return scripted(snapshot_json("light", R"("Iron Meridian")"), std::move(e)); }},
    {"markup",
     [](EventFn e) {
       return scripted(snapshot_json("dark", R"("<img src=x onerror=\"window.__pwned=1\"><b>Bold</b>")"),
                       std::move(e));
     }},
    {"boot-failure", [](EventFn e) { return scripted(snapshot_json("dark", R"("x")"), std::move(e), true); }},
}};

}  // namespace

std::span<const Scenario> scenarios() { return kScenarios; }

}  // namespace vlt::shell_test
