#pragma once
// The process environment behind a small interface, so that code which reads
// variables can be tested with a map instead of setenv (which is unsafe while
// other threads run).

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vlt::core::platform {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nothing when it is unset. A variable set to the
  // empty text is set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real environment of the process.
class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// The process environment as a shared instance; the default of every reader.
const Env& process_env();

// A fixed set of variables.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The system's folder for temporary files: TMPDIR when it is set to an
// absolute path, else /tmp.
std::filesystem::path temp_folder(const Env& env = process_env());

}  // namespace vlt::core::platform
