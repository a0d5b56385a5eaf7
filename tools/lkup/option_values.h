// Validators that accept only an option's documented values and say which
// they are when given another: "--progress: must be auto, always or never,
// not "sometimes"".
#ifndef LKUP_TOOL_OPTION_VALUES_H
#define LKUP_TOOL_OPTION_VALUES_H

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace lkup_tool {

// "a, b or c".
inline std::string list_of_choices(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

// Accepts exactly the names given and hands the parser the number of the
// value each stands for, so an enumeration option takes its names only.
template <typename T>
CLI::Validator one_of(const std::vector<std::pair<std::string, T>>& choices) {
  std::vector<std::string> names;
  for (const auto& c : choices) names.push_back(c.first);
  std::string allowed = list_of_choices(names);
  return CLI::Validator(
      [choices, allowed](std::string& value) -> std::string {
        for (const auto& c : choices) {
          if (value == c.first) {
            value = std::to_string(static_cast<long long>(c.second));
            return "";
          }
        }
        return "must be " + allowed + ", not \"" + value + "\"";
      },
      "", "one of");
}

// A count written in decimal digits only (no sign), that fits an unsigned
// long and is at most `most`.
inline CLI::Validator whole_number(const std::string& meaning,
                                   unsigned long most = ULONG_MAX) {
  return CLI::Validator(
      [meaning, most](std::string& value) -> std::string {
        bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
          errno = 0;
          const unsigned long number = std::strtoul(value.c_str(), nullptr, 10);
          if (errno == 0 && number <= most) return "";
          if (errno == 0)
            return "must be at most " + std::to_string(most) + " (" + meaning + "), not \"" +
                   value + "\"";
        }
        return "must be a whole number (" + meaning + "), not \"" + value + "\"";
      },
      "", "whole number");
}

}  // namespace lkup_tool

#endif  // LKUP_TOOL_OPTION_VALUES_H
