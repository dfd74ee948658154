#pragma once
// A small mutation fuzzer for the agent's parsers of outside input, built
// with AddressSanitizer and UndefinedBehaviorSanitizer.  No coverage
// feedback: inputs are seeds mutated by byte flips, inserts, deletes,
// duplications, splices and dictionary tokens.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct Target {
  std::string name;
  std::vector<std::string> seeds;  // built-in seeds; more come from files
  std::vector<std::string> dict;   // tokens the mutator may insert
  std::size_t maxLen = 8192;
  // Runs one input; a property that does not hold is reported by Fail().
  std::function<void(std::string_view)> run;
};

// Registers a target (called from static initialisers).
bool Register(Target t);

// Reports a broken property of the current input and aborts (the input is
// saved like a crash).
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzz
