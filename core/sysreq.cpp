/*
 * Decodes a game's pcRequirements estimate into PcRequirements and its nested Profile, Storage, Gb
 * and SsdNeed values, and writes Gb and SsdNeed back in the forms they are read in. Records use
 * read_record with every key optional. Gb has no tag, so it is read as a generic Value and tried
 * as a number, then as a two-element array, then as an atLeast object. read_pc_requirements
 * accepts any JSON value and hands it to pc_requirements_from_value, which turns null, conversion
 * errors and unsupported schema versions into an absent estimate.
 */
#include "core/sysreq.hpp"

#include "core/log/log.hpp"

namespace vlt::core {

using json::opt;

namespace {
// Log target of every warning written here.
constexpr std::string_view kTarget = "vlt_core::sysreq";
}

json::JStatus read_json(json::Reader& r, Gb& v) {
  json::Value value;
  // The whole value is consumed first, so the reader sits past it whichever form matches or fails.
  if (auto ok = r.read(value); !ok) return ok;
  // Examples: 8 gives {single, 8, 0}, [4, 8] gives {range, 4, 8}, {"atLeast": 16} gives {at_least,
  // 16, 0}; the range ends are not compared, so [8, 4] is kept as read.
  if (const auto n = value.as_f64()) {
    v = Gb{Gb::Form::single, *n, 0};
    return {};
  }
  if (const auto* a = value.as_array(); a != nullptr && a->size() == 2) {
    const auto lower = (*a)[0].as_f64();
    const auto upper = (*a)[1].as_f64();
    if (lower && upper) {
      v = Gb{Gb::Form::range, *lower, *upper};
      return {};
    }
  }
  if (const auto* least = value.find("atLeast")) {
    if (const auto n = least->as_f64()) {
      v = Gb{Gb::Form::at_least, *n, 0};
      return {};
    }
  }
  // Reached when no form matched, e.g. {"atLeast": "x"} or a three-number array.
  return std::unexpected(r.error("data did not match any variant of untagged enum Gb"));
}

json::JStatus read_json(json::Reader& r, SsdNeed& v) {
  auto name = r.read_variant_name();
  if (!name) return std::unexpected(name.error());
  // An unrecognised name becomes unknown rather than an error; only a failure of read_variant_name
  // itself is returned.
  v = *name == "recommended" ? SsdNeed::recommended
      : *name == "required"  ? SsdNeed::required
                             : SsdNeed::unknown;
  return {};
}

json::JStatus read_json(json::Reader& r, Storage& v) {
  return r.read_record("struct Storage", {opt("gb", v.gb), opt("ssd", v.ssd), opt("note", v.note)});
}

json::JStatus read_json(json::Reader& r, Profile& v) {
  return r.read_record(
      "struct Profile",
      {opt("estimate", v.estimate), opt("targetSummary", v.target_summary), opt("os", v.os),
       opt("cpu", v.cpu), opt("gpu", v.gpu), opt("ram", v.ram), opt("vram", v.vram),
       opt("storage", v.storage), json::with_alias(opt("graphicsApi", v.graphics_api), "directx"),
       opt("network", v.network), opt("notes", v.notes)});
}

json::JStatus read_json(json::Reader& r, PcRequirements& v) {
  return r.read_record(
      "struct PcRequirements",
      {opt("schemaVersion", v.schema_version), opt("lastUpdatedForBuild", v.last_updated_for_build),
       opt("updatedAt", v.updated_at), opt("minimum", v.minimum), opt("recommended", v.recommended),
       opt("high", v.high)});
}

// Each form is written in the shape read_json accepts, so a written Gb reads back in the same
// form; upper is only written for a range.
void write_json(json::Writer& w, const Gb& v) {
  switch (v.form) {
    case Gb::Form::single:
      w.number(v.amount);
      break;
    case Gb::Form::range:
      w.begin_array();
      w.number(v.amount);
      w.number(v.upper);
      w.end_array();
      break;
    case Gb::Form::at_least:
      w.begin_object();
      w.field("atLeast", v.amount);
      w.end_object();
      break;
  }
}

void write_json(json::Writer& w, const SsdNeed& v) {
  w.string(v == SsdNeed::recommended ? "recommended"
           : v == SsdNeed::required  ? "required"
                                     : "unknown");
}

std::optional<PcRequirements> pc_requirements_from_value(const json::Value& value) {
  // Null means no estimate and logs nothing.
  if (value.is_null()) return std::nullopt;
  auto req = json::from_value<PcRequirements>(value);
  if (!req) {
    log::warn(kTarget, "pcRequirements ignored: {}", req.error().to_string());
    return std::nullopt;
  }
  // A missing schemaVersion stays at its default 0, so it is rejected and warned about just like
  // an explicit 2.
  if (req->schema_version != 1) {
    log::warn(kTarget, "pcRequirements schemaVersion {} not supported; ignored",
              req->schema_version);
    return std::nullopt;
  }
  return std::move(*req);
}

// Success is returned for any well-formed value, so one broken estimate leaves out empty without
// failing the surrounding read.
json::JStatus read_pc_requirements(json::Reader& r, std::optional<PcRequirements>& out) {
  json::Value value;
  if (auto ok = r.read(value); !ok) return ok;
  out = pc_requirements_from_value(value);
  return {};
}

}  // namespace vlt::core
