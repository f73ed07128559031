// Named option sets for the command line.
//
// An option is one dash (two are accepted too) and its name, with its value
// after "=" or as the next word; a boolean is switched on by its bare name
// and takes a value only after "=". Parsing stops at the first word that is
// not an option, or after "--". -h and -help print the usage.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvora::shell {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void Bool(const std::string& name, bool def, std::string usage);
  void String(const std::string& name, std::string def, std::string usage);

  // Parses args; on Help or Error the message (if any) and the usage have
  // been appended to `diag`, which the caller writes to standard error.
  Outcome Parse(const std::vector<std::string>& args, std::string& diag);

  bool GetBool(const std::string& name) const;
  const std::string& GetString(const std::string& name) const;
  // "Usage of <name>:" and one entry per option in name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string usage;
    std::string def;
    std::string value;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
};

}  // namespace kelvora::shell
