/*
 * Counts and extracts plan entries by source kind, walking the map in its key order;
 * chunks_to_fetch copies each download entry's reference, so its list keeps no pointers into the
 * plan.
 */
#include "core/engine/plan.hpp"

namespace vlt::core {
namespace {

std::uint64_t count_kind(const ChunkPlan& plan, ChunkSourceKind kind) {
  std::uint64_t n = 0;
  for (const auto& [hash, entry] : plan)
    if (entry.source.kind == kind) ++n;
  return n;
}

}  // namespace

std::uint64_t count_cached_chunks(const ChunkPlan& plan) {
  return count_kind(plan, ChunkSourceKind::cached);
}

std::uint64_t count_local_chunks(const ChunkPlan& plan) {
  return count_kind(plan, ChunkSourceKind::local);
}

// Every download entry must hold a non-null chunk pointer, since it is dereferenced here.
std::vector<ChunkRef> chunks_to_fetch(const ChunkPlan& plan) {
  std::vector<ChunkRef> out;
  for (const auto& [hash, entry] : plan)
    if (entry.source.kind == ChunkSourceKind::download) out.push_back(*entry.chunk);
  return out;
}

}  // namespace vlt::core
