#pragma once
// The page's first snapshot, made while the web engine starts its processes
// (the launcher's own threads are idle then), so that the page's boot,
// which asks for it through get_snapshot once its script runs, is answered
// at once.
//
//   auto first = std::make_shared<FirstSnapshot>(tasks, build);
//   first->prepare();                        once the launcher's start is done
//   handler = first->answer_first(handler);  the window's command handler
//   first->changed();                        on every "state-changed" event
//
// A snapshot is handed out only while it is current: a "state-changed" event
// after its making starts a new one (on a task), and until that is made the
// request goes on to the dispatcher as before. Only the first get_snapshot
// is ever answered from here, and only when no other command came before it;
// after either nothing more is made.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/reply.hpp"
#include "app/ports.hpp"

namespace vlt::app {

class FirstSnapshot : public std::enable_shared_from_this<FirstSnapshot> {
 public:
  // `build` gives the snapshot's compact JSON; it runs on the tasks' threads.
  FirstSnapshot(std::shared_ptr<TaskRunner> tasks, std::function<std::string()> build);

  // Starts making the snapshot on a task (nothing when one is being made or
  // the page has asked).
  void prepare();
  // What the page would be shown has changed: the snapshot made so far is
  // dropped and a new one started.
  void changed();
  // `inner` with the first get_snapshot answered from the made snapshot when
  // it is current.
  CommandHandler answer_first(CommandHandler inner);

 private:
  void make();
  // The current snapshot, once; ends the offer.
  std::optional<std::string> take();
  // Another command ran first: the offer ends, nothing more is made.
  void end();

  std::shared_ptr<TaskRunner> tasks_;
  std::function<std::string()> build_;
  std::mutex mutex_;
  std::uint64_t generation_ = 0;  // counts the changes
  bool making_ = false;
  bool ended_ = false;
  std::optional<std::string> ready_;  // made at generation_
};

}  // namespace vlt::app
