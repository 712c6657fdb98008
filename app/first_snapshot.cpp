/*
 * Prepares the page's first get_snapshot answer on a task thread, all state under one mutex.
 * prepare keeps at most one make running, and changed bumps a generation so that a snapshot built
 * across a change is rebuilt. The wrapped handler then takes that snapshot once, or ends the offer
 * at any other command.
 */
#include "app/first_snapshot.hpp"

namespace vlt::app {

FirstSnapshot::FirstSnapshot(std::shared_ptr<TaskRunner> tasks, std::function<std::string()> build)
    : tasks_(std::move(tasks)), build_(std::move(build)) {}

void FirstSnapshot::prepare() {
  {
    std::lock_guard lock(mutex_);
    if (making_ || ended_ || ready_) return;
    making_ = true;
  }
  tasks_->spawn([self = shared_from_this()] { self->make(); });
}

void FirstSnapshot::make() {
  // build_ runs outside the lock, so that changes and commands are not blocked meanwhile; the loop
  // repeats until a build finishes with no change during it.
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (ended_) {
        making_ = false;
        return;
      }
      generation = generation_;
    }
    std::string json = build_();
    std::lock_guard lock(mutex_);
    // A change while it was being made: make it again.
    if (generation != generation_ && !ended_) continue;
    if (!ended_) ready_ = std::move(json);
    making_ = false;
    return;
  }
}

void FirstSnapshot::changed() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    ready_.reset();
  }
  prepare();
}

std::optional<std::string> FirstSnapshot::take() {
  std::lock_guard lock(mutex_);
  if (ended_) return std::nullopt;
  ended_ = true;
  // ready_ may still be empty (being made, or dropped by a change); the offer ends anyway and the
  // caller falls through to the dispatcher.
  return std::exchange(ready_, std::nullopt);
}

void FirstSnapshot::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  ready_.reset();
}

CommandHandler FirstSnapshot::answer_first(CommandHandler inner) {
  return [self = shared_from_this(), inner = std::move(inner)](
             std::string name, std::string args_json, ReplyFn reply) {
    if (name != "get_snapshot") {
      self->end();
    } else if (auto json = self->take()) {
      reply(CommandReply{true, std::move(*json)});
      return;
    }
    inner(std::move(name), std::move(args_json), std::move(reply));
  };
}

}  // namespace vlt::app
