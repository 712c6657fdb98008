#include "core/ops/preserve.hpp"

#include <glib.h>

#include "core/text.hpp"

namespace vlt::core {
namespace {

// Nesting bound for brace groups: a deeper group makes the glob invalid instead of recursing
// further.
constexpr int kMaxGroupDepth = 32;

// Both separators become "/" before parsing and matching.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    // An invalid sequence becomes U+FFFD, which only a literal U+FFFD, "?", "*" or a class can
    // match.
    const char32_t cp = c ? *c : U'\uFFFD';
    out.push_back(cp == U'\\' ? U'/' : cp);
  }
  return out;
}

// Lower case for literals on both sides of the comparison: ASCII directly, other code points
// through GLib's Unicode tables.
char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
}

// Upper case, used only by classes, so a range written in either case catches both forms of a
// letter.
char32_t upper(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 32 : c;
  return static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(c)));
}

struct Range {
  char32_t lo, hi;
};

struct Node {
  enum Kind { lit, any, star, dirs, cls, alt };
  explicit Node(Kind k, char32_t ch = 0) : kind(k), c(ch) {}
  Kind kind;
  char32_t c = 0;                       // lit
  std::vector<Range> ranges;            // cls
  bool negated = false;                 // cls
  std::vector<std::vector<Node>> alts;  // alt
};
using Seq = std::vector<Node>;

class Parser {
 public:
  explicit Parser(std::u32string s) : s_(std::move(s)) {}

  std::optional<Seq> parse() {
    auto seq = sequence(false, true, 0);
    if (!seq || i_ != s_.size()) return std::nullopt;
    return seq;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  std::optional<Seq> sequence(bool in_group, bool component_start, int depth) {
    Seq out;
    while (!at_end()) {
      const char32_t c = s_[i_];
      if (in_group && (c == U',' || c == U'}')) break;
      // After a group the position never counts as a component start.
      const bool at_start =
          out.empty() ? component_start : (out.back().kind == Node::lit && out.back().c == U'/');
      switch (c) {
        case U'?':
          out.push_back(Node(Node::any));
          ++i_;
          break;
        case U'*': {
          std::size_t run = 0;
          while (!at_end() && s_[i_] == U'*') ++run, ++i_;
          if (run == 2 && at_start) {
            if (!at_end() && s_[i_] == U'/') {
              ++i_;  // "**/" stands for any number of whole folders
              out.push_back(Node(Node::dirs));
              break;
            }
            // "**" ending the glob (or an alternative) is simply "*".
          }
          out.push_back(Node(Node::star));
          break;
        }
        case U'[': {
          auto node = char_class();
          if (!node) return std::nullopt;
          out.push_back(std::move(*node));
          break;
        }
        case U'{': {
          if (depth >= kMaxGroupDepth) return std::nullopt;
          ++i_;
          Node group(Node::alt);
          for (;;) {
            auto alt = sequence(true, at_start, depth + 1);
            if (!alt || at_end()) return std::nullopt;  // never closed
            group.alts.push_back(std::move(*alt));
            // Consumes the "," or "}" that ended the alternative. Empty alternatives are kept, so
            // "{,x}" matches "" or "x".
            if (s_[i_++] == U'}') break;
          }
          out.push_back(std::move(group));
          break;
        }
        default:
          // Everything else is a literal stored folded, including "," and "}" outside a group and
          // "]" outside a class.
          out.push_back(Node(Node::lit, fold(c)));
          ++i_;
          break;
      }
    }
    return out;
  }

  // Members are kept as written; Program::test handles case. A "]" right after "[" or "[!" is a
  // member, so "[]a]" holds "]" and "a".
  std::optional<Node> char_class() {
    ++i_;  // "["
    Node node(Node::cls);
    if (!at_end() && s_[i_] == U'!') {
      node.negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (at_end()) return std::nullopt;  // the closing bracket is missing
      const char32_t lo = s_[i_];
      if (lo == U']' && !first) {
        ++i_;
        return node;
      }
      first = false;
      ++i_;
      // A range only when "-" is followed by something other than "]": "[a-]" holds "a" and "-". A
      // reversed range such as "[z-a]" makes the glob invalid.
      if (i_ + 1 < s_.size() && s_[i_] == U'-' && s_[i_ + 1] != U']') {
        const char32_t hi = s_[i_ + 1];
        if (hi < lo) return std::nullopt;
        node.ranges.push_back({lo, hi});
        i_ += 2;
      } else {
        node.ranges.push_back({lo, lo});
      }
    }
  }

  std::u32string s_;
  std::size_t i_ = 0;
};

}  // namespace

// A Thompson automaton: matching is linear in the path for every glob, so no
// pattern from a manifest can make it run away.
struct Glob::Program {
  // consume takes one code point that passes test and goes to out1; split goes to both outs
  // without taking one; match accepts.
  enum Kind { consume, split, match };
  struct State {
    State(Kind k, int o1 = -1, int o2 = -1, const Node* t = nullptr)
        : kind(k), out1(o1), out2(o2), test(t) {}
    Kind kind;
    int out1 = -1;
    int out2 = -1;
    // Points into ast or at kAny/kSlash, so ast must stay unchanged while the states exist.
    const Node* test = nullptr;  // consume: lit, any or cls
  };
  Seq ast;
  std::vector<State> states;
  int start = -1;

  int add(State s) {
    states.push_back(s);
    return static_cast<int>(states.size()) - 1;
  }

  // A split either takes one more code point (step, which returns to the split) or leaves to next.
  int star(int next) {
    const int loop = add(State(split));
    const int step = add(State(consume, loop, -1, &kAny));
    states[loop].out1 = step;
    states[loop].out2 = next;
    return loop;
  }

  // Builds each node in front of the states for what follows it and returns the entry state of
  // seq.
  int compile(const Seq& seq, int next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
      const Node& n = *it;
      switch (n.kind) {
        case Node::lit:
        case Node::any:
        case Node::cls:
          next = add(State(consume, next, -1, &n));
          break;
        case Node::star:
          next = star(next);
          break;
        case Node::dirs: {
          const int slash = add(State(consume, next, -1, &kSlash));
          next = add(State(split, next, star(slash)));
          break;
        }
        // A chain of splits, the first alternative on out1 of the outermost one. Every alternative
        // continues into the same next, so "{a,b}c" compiles "c" once.
        case Node::alt: {
          int entry = compile(n.alts.back(), next);
          for (std::size_t j = n.alts.size() - 1; j-- > 0;)
            entry = add(State(split, compile(n.alts[j], next), entry));
          next = entry;
          break;
        }
      }
    }
    return next;
  }

  // A class accepts when the code point as given, lowered or raised lies in a range, so "[A-C]"
  // matches "b" through "B"; "!" flips the answer.
  static bool test(const Node& n, char32_t c) {
    switch (n.kind) {
      case Node::any:
        return true;
      case Node::lit:
        return fold(c) == n.c;
      case Node::cls: {
        const char32_t forms[3] = {c, fold(c), upper(c)};
        bool in = false;
        for (const Range& r : n.ranges)
          for (char32_t f : forms) in = in || (f >= r.lo && f <= r.hi);
        return in != n.negated;
      }
      default:
        return false;
    }
  }

  // Adds each non-split state reachable from s through splits, with an explicit stack instead of
  // recursion; mark[x]==gen means x was already reached this step, so no state enters a set twice.
  void closure(int s, std::vector<int>& set, std::vector<unsigned>& mark, unsigned gen,
               std::vector<int>& stack) const {
    stack.assign(1, s);
    while (!stack.empty()) {
      const int x = stack.back();
      stack.pop_back();
      if (x < 0 || mark[x] == gen) continue;
      mark[x] = gen;
      if (states[x].kind == split) {
        stack.push_back(states[x].out2);
        stack.push_back(states[x].out1);
      } else {
        set.push_back(x);
      }
    }
  }

  // Bumping gen starts a fresh marking for each code point without clearing mark. An empty set
  // means nothing can match any more, so it stops early; otherwise the path matches when the final
  // set holds the match state.
  bool run(const std::u32string& path) const {
    std::vector<unsigned> mark(states.size(), 0);
    unsigned gen = 1;
    std::vector<int> cur, next, stack;
    closure(start, cur, mark, gen, stack);
    for (char32_t c : path) {
      next.clear();
      ++gen;
      for (int s : cur)
        if (states[s].kind == consume && test(*states[s].test, c))
          closure(states[s].out1, next, mark, gen, stack);
      cur.swap(next);
      if (cur.empty()) return false;
    }
    for (int s : cur)
      if (states[s].kind == match) return true;
    return false;
  }

  static const Node kAny;
  static const Node kSlash;
};

const Node Glob::Program::kAny(Node::any);
const Node Glob::Program::kSlash(Node::lit, U'/');

std::optional<Glob> Glob::compile(std::string_view text) {
  auto ast = Parser(decode(text)).parse();
  if (!ast) return std::nullopt;
  auto program = std::make_shared<Program>();
  program->ast = std::move(*ast);
  // ast was moved in before compile, so the test pointers point at the nodes Program keeps.
  const int done = program->add(Program::State(Program::match));
  program->start = program->compile(program->ast, done);
  return Glob(std::move(program));
}

bool Glob::matches(std::string_view path) const { return program_->run(decode(path)); }

bool PreserveSet::matches(std::string_view relative_path) const {
  if (globs_.empty()) return false;
  // Decoded once for every glob; the first glob that matches ends the search.
  const std::u32string path = decode(relative_path);
  for (const Glob& g : globs_)
    if (g.program_->run(path)) return true;
  return false;
}

PreserveSet build_preserve_set(const std::vector<std::string>& first,
                               const std::vector<std::string>& second) {
  std::vector<Glob> globs;
  for (const auto* list : {&first, &second})
    for (const std::string& text : *list)
      if (auto g = Glob::compile(text)) globs.push_back(std::move(*g));
  return PreserveSet(std::move(globs));
}

}  // namespace vlt::core
