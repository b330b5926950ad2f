// ASCII case folding, for the few texts florim compares or prints without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace florim {

constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace florim
