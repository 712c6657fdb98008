#pragma once
// Where each chunk a job needs comes from: the chunk cache, a file of the
// installed build, or the update service.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/formats/manifest.hpp"

namespace vlt::core {

enum class ChunkSourceKind : std::uint8_t { cached, local, download };

struct ChunkSource {
  ChunkSourceKind kind = ChunkSourceKind::download;
  std::filesystem::path local_path;  // local only: the installed file, as the manifest names it
  std::uint64_t local_offset = 0;    // local only: the chunk's offset in it

  bool operator==(const ChunkSource&) const = default;
};

struct PlannedChunk {
  ChunkRef chunk;
  ChunkSource source;

  bool operator==(const PlannedChunk&) const = default;
};

// Chunk hash → its source and reference; each needed hash once.
using ChunkPlan = std::map<std::string, PlannedChunk>;

std::uint64_t count_cached_chunks(const ChunkPlan& plan);
std::uint64_t count_local_chunks(const ChunkPlan& plan);
// The chunks whose source is the update service, in the plan's order.
std::vector<ChunkRef> chunks_to_fetch(const ChunkPlan& plan);

}  // namespace vlt::core
