#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>

// A format is the program's own text, a string literal, checked when compiled.
// Texts from outside (a manager's name, an owner's address) can only be
// arguments, where a "%n" or "%s" in them is printed, never obeyed.
class FormatLiteral {
 public:
  template <std::size_t N>
  consteval FormatLiteral(const char (&text)[N]) : text_(text) {}
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

// printf-style formatting into a string, for messages handed to the Logger.
// Only values printf can take are accepted: a std::string passed by mistake
// would be read as a pointer.
template <typename... Args>
std::string StringFormat(FormatLiteral format, Args... args) {
  static_assert(((std::is_arithmetic_v<Args> || std::is_pointer_v<Args>)&&...),
                "StringFormat takes numbers and C strings only");
  const int length = std::snprintf(nullptr, 0, format.c_str(), args...);
  // A length of INT_MAX leaves no room for the terminating zero.
  if (length < 0 || length == INT_MAX) return "Error formatting string";
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format.c_str(), args...);
  text.resize(static_cast<std::size_t>(length));
  return text;
}
