#pragma once
// The launcher with consent recorded against a publisher's tree, for the job
// and job command tests, and a gate that holds a job at a chosen report.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/jobs.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::app {

namespace fs = std::filesystem;
using test::CommandHarness;
using test::RecordedEvent;
using Names = std::vector<std::string>;

inline constexpr std::string_view kCommandsTarget = "vlt_launcher::commands";

// Holds a job's thread at the first "progress" event whose payload holds
// `marker` until open(). Every progress event moves the fake clock on, so
// the 200 ms throttle lets each report through.
class ProgressGate {
 public:
  ProgressGate(CommandHarness& h, std::string marker) : state_(std::make_shared<State>()) {
    state_->marker = std::move(marker);
    h.event_sink().set_on_emit([state = state_, clock = &h.clock()](const RecordedEvent& e) {
      if (e.name != "progress") return;
      clock->advance(std::chrono::seconds(1));
      std::unique_lock lock(state->mutex);
      if (state->reached || e.payload.find(state->marker) == std::string::npos) return;
      state->reached = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
    });
  }
  ~ProgressGate() { open(); }

  void wait_reached() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->reached; });
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string marker;
    bool reached = false;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// A launcher with consent recorded, whose update service is a publisher's
// tree signed with the keys the launcher trusts.
class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    h_.service().serve_folder(publisher_.root());
    h_.app().settings.lock()->consent.accepted_version = 1;
  }

  test::PublishedBuild publish(std::uint64_t build,
                               std::vector<std::pair<std::string, std::string>> files) {
    return publisher_.publish_build(test::small_recipe(build, std::move(files)));
  }
  void offer(const test::PublishedBuild& build, std::uint64_t sequence) {
    test::CatalogRecipe recipe;
    recipe.sequence = sequence;
    auto game = test::game_offering(build);
    game.display_name = "Iron Reach";
    recipe.games = {game};
    publisher_.publish_catalog(recipe);
  }

  // Chunks [first, end) of `build` come slowly: three quarters of each, then
  // nothing until the stall ends; the next request gets the whole chunk.
  // Every report is heard: the clock moves a second with each progress event.
  void stall_chunks(const test::PublishedBuild& build, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      const std::string path = build.chunks[i].service_path();
      const std::string frame = test::read_text(publisher_.root() / path);
      test::Answer slow = test::ok(frame.substr(0, frame.size() * 3 / 4));
      slow.declared_length = frame.size();
      slow.stall = true;
      h_.service().script(path, {slow, test::ok(frame)});
    }
    h_.event_sink().set_on_emit([clock = &h_.clock()](const RecordedEvent& e) {
      if (e.name == "progress") clock->advance(std::chrono::seconds(1));
    });
  }

  std::optional<JobEntry> job(const std::string& id = "irm") {
    auto jobs = h_.app().jobs.lock();
    auto it = jobs->find(id);
    if (it == jobs->end()) return std::nullopt;
    return it->second;
  }
  JobStart start(std::string_view kind = kJobInstalling) {
    return start_game_job(h_.handle(), "irm", kind, false);
  }
  std::optional<std::uint64_t> installed_build() {
    auto installed = core::read_installed_state(h_.game_dir("irm"));
    if (!installed || !*installed) return std::nullopt;
    return (*installed)->state.build_id;
  }
  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : h_.events()) n += e.name == name;
    return n;
  }

  // Sends a command without waiting for its reply.
  std::future<CommandReply> send(std::string name, std::string args) {
    auto reply = std::make_shared<std::promise<CommandReply>>();
    auto future = reply->get_future();
    h_.dispatcher().handle(std::move(name), std::move(args),
                           [reply](CommandReply r) { reply->set_value(std::move(r)); });
    return future;
  }

  log::Capture log_;
  CommandHarness h_;
  test::TempDir service_dir_;
  test::Publisher publisher_{service_dir_ / "service", h_.release_key(), h_.dev_key()};
};

}  // namespace vlt::app
