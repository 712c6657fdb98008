#pragma once
// System-requirement estimates of a game, read tolerantly: a broken or
// unsupported estimate is logged once and treated as absent, never as an error.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace vlt::core {

// An amount in gigabytes: one number, a range [lower, upper], or {"atLeast": n}.
struct Gb {
  enum class Form : std::uint8_t { single, range, at_least };
  Form form = Form::single;
  double amount = 0;  // the amount, a range's lower end, or the least amount
  double upper = 0;   // a range's upper end
  bool operator==(const Gb&) const = default;
};

// Any text but "recommended" and "required" reads as unknown.
enum class SsdNeed : std::uint8_t { recommended, required, unknown };

struct Storage {
  std::optional<Gb> gb;
  std::optional<SsdNeed> ssd;
  std::optional<std::string> note;
  bool operator==(const Storage&) const = default;
};

struct Profile {
  bool estimate = false;
  std::optional<std::string> target_summary;
  std::optional<std::string> os;
  std::optional<std::string> cpu;
  std::optional<std::string> gpu;
  std::optional<Gb> ram;
  std::optional<Gb> vram;
  std::optional<Storage> storage;
  std::optional<std::string> graphics_api;  // also read from the key "directx"
  std::optional<std::string> network;
  std::optional<std::string> notes;
  bool operator==(const Profile&) const = default;
};

struct PcRequirements {
  std::uint32_t schema_version = 0;
  std::optional<std::string> last_updated_for_build;
  std::optional<std::string> updated_at;
  std::optional<Profile> minimum;
  std::optional<Profile> recommended;
  std::optional<Profile> high;
  bool operator==(const PcRequirements&) const = default;
};

[[nodiscard]] json::JStatus read_json(json::Reader& r, Gb& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, SsdNeed& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Storage& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Profile& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, PcRequirements& v);

// The three JSON forms of an amount, and "recommended", "required" or "unknown".
void write_json(json::Writer& w, const Gb& v);
void write_json(json::Writer& w, const SsdNeed& v);

// The estimate, or nothing: null gives nothing silently; a value that does not
// convert, or a schemaVersion other than 1, gives nothing and one warning
// (target vlt_core::sysreq).
std::optional<PcRequirements> pc_requirements_from_value(const json::Value& value);

// Reader of a catalogue entry's "pcRequirements": any well-formed JSON value is
// accepted and handed to pc_requirements_from_value.
[[nodiscard]] json::JStatus read_pc_requirements(json::Reader& r,
                                                 std::optional<PcRequirements>& out);

}  // namespace vlt::core
