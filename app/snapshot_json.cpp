// The compact JSON forms the page reads. Records are written member by member
// in field order; absent optional members are null, except inside the
// requirement estimate, whose absent members are left out.

#include <fmt/format.h>

#include <iterator>

#include "app/snapshot.hpp"
#include "core/json/json.hpp"
#include "core/sysreq.hpp"

namespace vlt::app {
namespace {

// Members of one JSON object appended to `out`, with the commas between them.
class Object {
 public:
  // The constructor writes '{' and the destructor '}'. Each object therefore closes when its scope
  // ends, which is why nested objects sit in their own braces. Copying is deleted so a brace is
  // never written twice.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() { out_ += '}'; }

  // Writes a comma before every key but the first, then the escaped name and a colon. It returns
  // the buffer so the caller appends exactly one value; a key left without a value, or given two,
  // breaks the JSON.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    core::json::append_escaped(out_, name);
    out_ += ':';
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void text(std::string& out, std::string_view s) { core::json::append_escaped(out, s); }
void flag(std::string& out, bool b) { out += b ? "true" : "false"; }
template <typename N>
void number(std::string& out, N n) {
  // Decimal text through fmt's default format.
  fmt::format_to(std::back_inserter(out), "{}", n);
}
// An absent string is written as null, not left out.
void opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s)
    text(out, *s);
  else
    out += "null";
}
// An empty list gives [].
void texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    text(out, list[i]);
  }
  out += ']';
}
template <typename T>
void record(std::string& out, const T& value) {
  out += core::json::to_json(value);
}

// Writes kind, message, detail, retryable in field order. error_info_to_json writes the same four
// members in byte order of their names.
void write_error_object(std::string& out, const core::ErrorInfo& e) {
  Object o(out);
  text(o.key("kind"), e.kind);
  text(o.key("message"), e.message);
  text(o.key("detail"), e.detail);
  flag(o.key("retryable"), e.retryable);
}

// Absent members are left out; with all absent this gives {}.
void write_storage(std::string& out, const core::Storage& s) {
  Object o(out);
  if (s.gb) record(o.key("gb"), *s.gb);
  if (s.ssd) record(o.key("ssd"), *s.ssd);
  if (s.note) text(o.key("note"), *s.note);
}

void write_tier(std::string& out, const core::Profile& p) {
  Object o(out);
  // Written only when true; a false estimate leaves the member out.
  if (p.estimate) flag(o.key("estimate"), true);
  const auto opt = [&o](std::string_view key, const std::optional<std::string>& v) {
    if (v) text(o.key(key), *v);
  };
  opt("targetSummary", p.target_summary);
  opt("os", p.os);
  opt("cpu", p.cpu);
  opt("gpu", p.gpu);
  if (p.ram) record(o.key("ram"), *p.ram);
  if (p.vram) record(o.key("vram"), *p.vram);
  if (p.storage) write_storage(o.key("storage"), *p.storage);
  opt("graphicsApi", p.graphics_api);
  opt("network", p.network);
  opt("notes", p.notes);
}

void write_requirements(std::string& out, const core::PcRequirements& r) {
  Object o(out);
  // schemaVersion is the one member always written; the rest are left out when absent.
  number(o.key("schemaVersion"), r.schema_version);
  if (r.last_updated_for_build) text(o.key("lastUpdatedForBuild"), *r.last_updated_for_build);
  if (r.updated_at) text(o.key("updatedAt"), *r.updated_at);
  if (r.minimum) write_tier(o.key("minimum"), *r.minimum);
  if (r.recommended) write_tier(o.key("recommended"), *r.recommended);
  if (r.high) write_tier(o.key("high"), *r.high);
}

// Art cover and hero become null when absent. Channels and links become objects keyed by their map
// names, in the maps' iteration order. pcRequirements is left out when absent rather than written
// as null.
void write_entry(std::string& out, const core::GameEntry& g) {
  Object o(out);
  text(o.key("id"), g.id);
  text(o.key("displayName"), g.display_name);
  text(o.key("tagline"), g.tagline);
  text(o.key("description"), g.description);
  {
    Object art(o.key("art"));
    opt_text(art.key("cover"), g.art.cover);
    opt_text(art.key("hero"), g.art.hero);
    texts(art.key("screenshots"), g.art.screenshots);
  }
  record(o.key("access"), g.access);
  text(o.key("defaultChannel"), g.default_channel);
  {
    Object channels(o.key("channels"));
    for (const auto& [name, info] : g.channels)
      core::channel_info_to_json(info, channels.key(name));
  }
  opt_text(o.key("newsFeedUrl"), g.news_feed_url);
  {
    Object links(o.key("links"));
    for (const auto& [name, link] : g.links) text(links.key(name), link);
  }
  texts(o.key("systemRequirements"), g.system_requirements);
  texts(o.key("preserve"), g.preserve);
  number(o.key("order"), g.order);
  if (g.pc_requirements) write_requirements(o.key("pcRequirements"), *g.pc_requirements);
}

void write_job(std::string& out, const JobView& j) {
  Object o(out);
  text(o.key("kind"), j.kind);
  if (j.progress)
    record(o.key("progress"), *j.progress);
  else
    o.key("progress") += "null";
  flag(o.key("paused"), j.paused);
  if (j.error)
    write_error_object(o.key("error"), *j.error);
  else
    o.key("error") += "null";
  flag(o.key("finished"), j.finished);
  opt_text(o.key("message"), j.message);
}

void write_game_view(std::string& out, const GameView& v) {
  Object o(out);
  write_entry(o.key("entry"), v.entry);
  text(o.key("channel"), v.channel);
  texts(o.key("channels"), v.channels);
  flag(o.key("autoUpdate"), v.auto_update);
  text(o.key("installDir"), v.install_dir);
  if (v.latest)
    core::channel_info_to_json(*v.latest, o.key("latest"));
  else
    o.key("latest") += "null";
  if (v.installed)
    record(o.key("installed"), *v.installed);
  else
    o.key("installed") += "null";
  // The status goes out as its text name from game_status_text.
  text(o.key("status"), game_status_text(v.status));
  if (v.job)
    write_job(o.key("job"), *v.job);
  else
    o.key("job") += "null";
  flag(o.key("running"), v.running);
  flag(o.key("updateWhenClosed"), v.update_when_closed);
  flag(o.key("resumable"), v.resumable);
  opt_text(o.key("prereqMissing"), v.prereq_missing);
  texts(o.key("releaseNotes"), v.release_notes);
  flag(o.key("updateDismissed"), v.update_dismissed);
}

}  // namespace

std::string write_snapshot(const Snapshot& s) {
  std::string out;
  // Only a capacity hint: 4096 bytes plus 4096 per game, so three games reserve 16384. A larger
  // snapshot still grows the string.
  out.reserve(4096 + s.games.size() * 4096);
  {
    Object o(out);
    text(o.key("version"), s.version);
    text(o.key("buildLabel"), s.build_label);
    flag(o.key("unsigned"), s.unsigned_build);
    flag(o.key("consentRequired"), s.consent_required);
    number(o.key("consentVersion"), s.consent_version);
    record(o.key("settings"), s.settings);
    flag(o.key("catalogLoaded"), s.catalog_loaded);
    if (s.catalog_error)
      write_error_object(o.key("catalogError"), *s.catalog_error);
    else
      o.key("catalogError") += "null";
    flag(o.key("checking"), s.checking);
    opt_text(o.key("lastCheckAt"), s.last_check_at);
    if (s.launcher_update) {
      Object u(o.key("launcherUpdate"));
      text(u.key("version"), s.launcher_update->version);
      text(u.key("notes"), s.launcher_update->notes);
      flag(u.key("ready"), s.launcher_update->ready);
    } else {
      o.key("launcherUpdate") += "null";
    }
    flag(o.key("metered"), s.metered);
    flag(o.key("quietHoursNow"), s.quiet_hours_now);
    // The array is written by hand into the buffer key returned. o stays open, so the next key
    // still gets its comma.
    std::string& games = o.key("games");
    games += '[';
    for (std::size_t i = 0; i < s.games.size(); ++i) {
      if (i) games += ',';
      write_game_view(games, s.games[i]);
    }
    games += ']';
    text(o.key("baseUrl"), s.base_url);
  }
  // out is complete here because o's closing brace was written when its block ended.
  return out;
}

// Members go in byte order of their names, with phase written as its text.
std::string progress_to_json(const core::JobProgress& p) {
  std::string out;
  {
    Object o(out);
    number(o.key("bytesDone"), p.bytes_done);
    number(o.key("bytesTotal"), p.bytes_total);
    number(o.key("chunksDone"), p.chunks_done);
    number(o.key("chunksTotal"), p.chunks_total);
    number(o.key("filesDone"), p.files_done);
    number(o.key("filesTotal"), p.files_total);
    text(o.key("phase"), core::job_phase_text(p.phase));
    number(o.key("rateBps"), p.rate_bps);
  }
  return out;
}

// Members in byte order of their names: detail, kind, message, retryable.
std::string error_info_to_json(const core::ErrorInfo& e) {
  std::string out;
  {
    Object o(out);
    text(o.key("detail"), e.detail);
    text(o.key("kind"), e.kind);
    text(o.key("message"), e.message);
    flag(o.key("retryable"), e.retryable);
  }
  return out;
}

}  // namespace vlt::app
