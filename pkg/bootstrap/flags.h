// A small command-line flag parser with the usual Go flag syntax:
//   -name value   --name value   -name=value   --name=value
// Booleans also stand alone (-debug) and take a value only after "="
// (-open=false). Parsing stops at the first argument that is not a flag,
// at "-" and after "--"; what remains is Args(). "-h" and "-help", unless
// declared, ask for the usage text.
//
// Not synchronised: parse once on one thread, then read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tarnel::bootstrap {

// Returned by Parse for -h and -help.
inline const base::ErrorKind ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declare flags; the returned pointers stay valid for the FlagSet's life.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  // Parses the arguments after the program name. Errors carry the text
  // that the usage output begins with ("flag provided but not defined: -x").
  base::Status Parse(const std::vector<std::string>& args);

  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" followed by every flag in name order.
  std::string Usage() const;

 private:
  enum class Kind { Bool, Int, String };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string def_text;  // default as text
    bool bool_value = false;
    int64_t int_value = 0;
    std::string string_value;
    bool set = false;
  };
  Flag* Find(const std::string& name);
  Flag& Declare(const std::string& name, Kind kind, const std::string& usage);
  base::Status SetValue(Flag& f, const std::string& value);

  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarnel::bootstrap
