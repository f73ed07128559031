/*
 * Keeps a command's options in a map by name, each value as text. Bool and String declare them
 * with their defaults, Parse overwrites the values given on the command line, and the getters read
 * the result, so declarations come before parsing.
 */
#include "main/flags.h"

namespace kelvora::shell {
namespace {
bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

void FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  flags_[name] = Flag{true, std::move(usage), def ? "true" : "false", def ? "true" : "false"};
}

void FlagSet::String(const std::string& name, std::string def, std::string usage) {
  flags_[name] = Flag{false, std::move(usage), def, def};
}

// Comparing text is enough because Bool and Parse store just "true" or "false" for a boolean; at()
// throws for an undeclared name.
bool FlagSet::GetBool(const std::string& name) const { return flags_.at(name).value == "true"; }
const std::string& FlagSet::GetString(const std::string& name) const { return flags_.at(name).value; }

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.isBool) out += " string";
    out += "\n    \t" + f.usage;
    if (f.def != "false" && !f.def.empty()) {
      out += f.isBool ? " (default " + f.def + ")" : " (default \"" + f.def + "\")";
    }
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& diag) {
  auto fail = [&](const std::string& msg) {
    diag += msg + "\n" + Usage();
    return Outcome::Error;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty word or a lone "-" ends the options too; the words left over are not reported to
    // the caller.
    if (arg.size() < 2 || arg[0] != '-') return Outcome::Ok;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::Ok;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string value;
    // Splits at the first "=": "-in=a=b" gives the name "in" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        diag += Usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bare name means true and leaves the next word alone: "-json false" sets true, then
      // parsing stops at "false".
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      f.value = b ? "true" : "false";
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Takes the next word whatever it looks like: "-config -json" sets config to "-json", and
        // ++i keeps that word from being parsed as an option.
        value = args[++i];
      }
      f.value = value;
    }
  }
  return Outcome::Ok;
}

}  // namespace kelvora::shell
