#pragma once
// Where each chunk a job needs comes from: the chunk cache, a file of the
// installed build, or the update service.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/manifest.hpp"

namespace vlt::core {

// Files of one manifest, by reference: the list a job writes, in the
// manifest's order, without a copy of each entry. The entries must outlive
// the list.
class FileList {
 public:
  class const_iterator {
   public:
    using value_type = FileEntry;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    explicit const_iterator(std::vector<const FileEntry*>::const_iterator it) : it_(it) {}
    const FileEntry& operator*() const { return **it_; }
    const FileEntry* operator->() const { return *it_; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    bool operator==(const const_iterator&) const = default;

   private:
    std::vector<const FileEntry*>::const_iterator it_;
  };

  FileList() = default;
  // Every entry of `files`.
  FileList(const std::vector<FileEntry>& files) {  // NOLINT: a whole list is a list
    files_.reserve(files.size());
    for (const FileEntry& file : files) files_.push_back(&file);
  }

  void push_back(const FileEntry& file) { files_.push_back(&file); }
  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const FileEntry& operator[](std::size_t i) const { return *files_[i]; }
  const FileEntry& front() const { return *files_.front(); }
  const_iterator begin() const { return const_iterator(files_.begin()); }
  const_iterator end() const { return const_iterator(files_.end()); }

 private:
  std::vector<const FileEntry*> files_;
};

enum class ChunkSourceKind : std::uint8_t { cached, local, download };

struct ChunkSource {
  ChunkSourceKind kind = ChunkSourceKind::download;
  std::filesystem::path local_path;  // local only: the installed file, as the manifest names it
  std::uint64_t local_offset = 0;    // local only: the chunk's offset in it

  bool operator==(const ChunkSource&) const = default;
};

struct PlannedChunk {
  const ChunkRef* chunk = nullptr;  // one of the file list's references to it
  ChunkSource source;
  // A downloaded chunk that is the whole of this file and of no other file
  // the job writes: the download stages the file itself.
  const FileEntry* whole_file = nullptr;

  bool operator==(const PlannedChunk&) const = default;
};

// Chunk hash → its source and reference; each needed hash once. The
// references point into the file list the plan was made for, which outlives it.
using ChunkPlan = std::map<Digest, PlannedChunk>;

std::uint64_t count_cached_chunks(const ChunkPlan& plan);
std::uint64_t count_local_chunks(const ChunkPlan& plan);
// The chunks whose source is the update service, in the plan's order.
std::vector<ChunkRef> chunks_to_fetch(const ChunkPlan& plan);

}  // namespace vlt::core
