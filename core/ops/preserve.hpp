#pragma once
// Preserve globs: the patterns that protect a game's save folders from being
// removed by an update or an uninstall. Our own matcher, with these rules:
// case is ignored; "/" and "\" are both the path separator (never an escape);
// "*" and "?" also match the separator; "**" as a whole path component matches
// any number of folders ("a/**/b" matches "a/b"); "[...]" classes with ranges
// and "!" for negation; "{x,y}" alternatives. A class or a brace group that is
// never closed makes the glob invalid.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::core {

class Glob {
 public:
  // Nothing when the text does not parse.
  static std::optional<Glob> compile(std::string_view text);
  bool matches(std::string_view path) const;

  struct Program;

 private:
  friend class PreserveSet;
  explicit Glob(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

class PreserveSet {
 public:
  PreserveSet() = default;
  explicit PreserveSet(std::vector<Glob> globs) : globs_(std::move(globs)) {}

  // Does any glob match the path (relative to the game folder)? An empty set
  // matches nothing.
  bool matches(std::string_view relative_path) const;
  std::size_t size() const { return globs_.size(); }
  bool empty() const { return globs_.empty(); }

 private:
  std::vector<Glob> globs_;
};

// Every glob of the first list, then of the second; a glob that does not
// parse is left out silently, the others still count.
PreserveSet build_preserve_set(const std::vector<std::string>& first,
                               const std::vector<std::string>& second);

}  // namespace vlt::core
