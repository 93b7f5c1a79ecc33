#pragma once
// Command-line flags. A flag is written with one or two leading dashes, its
// value joined by "=" or given as the next argument. Parsing stops at the
// first argument that is not a flag, or after a lone "--".
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace platform {

struct FlagParseResult {
  // "-h" or "-help" was given and the set does not define that name.
  bool helpRequested = false;
  // The failure line (no line feed); absent on success or a help request.
  Error err;
  // The arguments left after the flags, untouched.
  std::vector<std::string> rest;

  bool ok() const { return !helpRequested && !err; }
};

class FlagSet {
 public:
  // `programName` heads the usage text.
  explicit FlagSet(std::string programName);
  // Definitions hand out references into the set.
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the flag's value, which parse() updates; the reference lives
  // as long as the set. Defining a name again keeps the first definition.
  const std::string& defineString(const std::string& name, std::string defaultValue,
                                  std::string help);
  const std::chrono::nanoseconds& defineDuration(const std::string& name,
                                                 std::chrono::nanoseconds defaultValue,
                                                 std::string help);

  // Stops at the first failure; flags set before it keep their new values.
  FlagParseResult parse(const std::vector<std::string>& args);

  // "Usage of <program>:" then each flag in name order with its type, help
  // and a non-zero default.
  std::string usage() const;

  // What belongs on standard error after parse(): the failure line and the
  // usage text, the usage text alone for a help request, nothing on success.
  std::string diagnostics(const FlagParseResult& result) const;

 private:
  enum class Kind { string, duration };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defaultText;  // as shown in the usage text; empty for none
    std::string stringValue;
    std::chrono::nanoseconds durationValue{};
  };

  static Error assign(Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace platform
