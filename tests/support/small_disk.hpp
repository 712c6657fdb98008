#pragma once
// A real small disk for tests that fill one: a tmpfs of a given size mounted
// on a folder of the test's own temporary folder, unmounted with the object.
// Mounting needs root and a mount call the sandbox allows; otherwise the
// object says why not (the test then skips with that reason).

#include <cstdint>
#include <filesystem>
#include <string>

namespace vlt::test {

class SmallDisk {
 public:
  // `where` must lie inside `temp_root` (the test's TempDir); it is made
  // when missing. Whatever it held is hidden while the disk is mounted.
  SmallDisk(const std::filesystem::path& temp_root, const std::filesystem::path& where,
            std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why the disk could not be mounted (empty when it is).
  const std::string& why_not() const { return why_not_; }
  std::uint64_t free_bytes() const;

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vlt::test
