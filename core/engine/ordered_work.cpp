#include "core/engine/ordered_work.hpp"

#include <algorithm>

namespace vlt::core {

std::size_t file_workers() {
  // Beyond eight, the page cache and the disk rather than the cores hold a
  // pass back, and the launcher shares the machine with whatever else runs.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostFileWorkers);
}

}  // namespace vlt::core
