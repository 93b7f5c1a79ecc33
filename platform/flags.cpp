/*
 * Keeps a table of named string and duration flags with their current values and fills it from
 * command-line arguments. The define calls come first and return references into the table;
 * parse() then writes to the same entries, so whoever holds a reference reads the parsed value.
 * diagnostics() turns the outcome into text: usage alone for a help request, the failure and usage
 * for an error, nothing otherwise.
 */
#include "platform/flags.hpp"

#include <string_view>

#include "platform/duration.hpp"
#include "platform/quote.hpp"

namespace platform {

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

const std::string& FlagSet::defineString(const std::string& name, std::string defaultValue,
                                         std::string help) {
  // An empty default leaves this text empty, and usage() then leaves out the "(default ...)" part.
  std::string shown = defaultValue.empty() ? std::string() : quote(defaultValue);
  // try_emplace keeps an existing entry, so defining a name again returns the first flag, with its
  // first default and help.
  auto [it, _] = flags_.try_emplace(
      name, Flag{Kind::string, std::move(help), std::move(shown), std::move(defaultValue), {}});
  return it->second.stringValue;
}

const std::chrono::nanoseconds& FlagSet::defineDuration(const std::string& name,
                                                        std::chrono::nanoseconds defaultValue,
                                                        std::string help) {
  std::string shown = defaultValue.count() == 0 ? std::string() : formatDuration(defaultValue);
  auto [it, _] = flags_.try_emplace(
      name, Flag{Kind::duration, std::move(help), std::move(shown), {}, defaultValue});
  return it->second.durationValue;
}

Error FlagSet::assign(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::string:
      flag.stringValue = value;
      return {};
    case Kind::duration: {
      // The flag keeps its earlier value when this fails.
      auto parsed = parseDuration(value);
      // The reason stays terse on purpose: the value itself is quoted in the line.
      if (parsed.err) return Error::make("parse error");
      flag.durationValue = parsed.value;
      return {};
    }
  }
  return {};
}

FlagParseResult FlagSet::parse(const std::vector<std::string>& args) {
  FlagParseResult result;
  std::size_t next = 0;
  auto fail = [&](std::string line) {
    result.err = Error::make(std::move(line));
    return result;
  };
  // Values are assigned as they are met: a repeated flag ends with its last value, and flags ahead
  // of a failing one stay changed.
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" or a word without a dash ends the flags and stays in rest; "--" ends them too but
    // is itself skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives "b=c". "-a=" counts as having an empty value and
    // does not take the next argument.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }

    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only for undefined names, so a program can define "h" or "help" as a flag of its
      // own.
      if (name == "h" || name == "help") {
        result.helpRequested = true;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // The next argument is taken whatever it looks like: "-a -b" gives a the value "-b".
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    if (Error err = assign(it->second, value)) {
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                  err.text());
    }
  }
  // Filled only when parsing gets to the end; the help and failure returns leave it out.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + (flag.kind == Kind::string ? " string" : " duration");
    out += "\n    \t" + flag.help;
    if (!flag.defaultText.empty()) out += " (default " + flag.defaultText + ")";
    out += '\n';
  }
  return out;
}

std::string FlagSet::diagnostics(const FlagParseResult& result) const {
  if (result.helpRequested) return usage();
  if (result.err) return result.err.text() + "\n" + usage();
  return {};
}

}  // namespace platform
