#pragma once
// Reading command replies in tests.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "app/commands/reply.hpp"
#include "core/json/json.hpp"

namespace vlt::test {

// The error record of a refusal of kind other with this text.
inline std::string other_reply(std::string_view text) {
  return fmt::format(R"({{"detail":"{0}","kind":"other","message":"{0}","retryable":false}})",
                     text);
}

// The kind of a failed reply's error record, or a text that says there is none.
inline std::string reply_kind(const app::CommandReply& reply) {
  auto value = core::json::parse(reply.json);
  const core::json::Value* kind = value ? value->find("kind") : nullptr;
  return kind && kind->as_string() ? *kind->as_string() : "(no kind: " + reply.json + ")";
}

}  // namespace vlt::test
