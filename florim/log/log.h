// The levelled logger of florim. Every line of the program goes through it; each
// line is formatted whole and written with one write(2) call under the logger's
// lock, so lines of different threads never interleave and a fatal exit loses none.
//
//   log::infof("read {} lines from {}", count, url);
//   log::error(err.text);
//   log::fatal(err.text);   // writes the line, then ends the process with status 1
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <source_location>
#include <string_view>
#include <type_traits>

namespace florim::log {

enum class Level { panic, fatal, error, warning, info, debug, trace };

// True when a line of this level would be written; check it before building an
// expensive debug message.
bool enabled(Level level);

// Writes one line with its message and source location. A fatal or panic line ends
// the process with status 1 right after it is written.
void write(Level level, std::string_view msg, std::source_location where);
[[noreturn]] void writeFatal(std::string_view msg, std::source_location where);
// Writes one line of this level whatever the configured level, for output that the
// operator asked for by a flag of its own (librdkafka's debug contexts). Never ends
// the process.
void writeUnfiltered(Level level, std::string_view msg, std::source_location where);

// A format string that also remembers where the logging call stands.
template <class... Args>
struct Format {
  fmt::format_string<Args...> str;
  std::source_location where;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, std::source_location w = std::source_location::current())
      : str(s), where(w) {}
};

// A plain message that also remembers where the logging call stands.
struct Message {
  std::string_view text;
  std::source_location where;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Message(
      const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
};

// The logging calls of one level: `errorf("x {}", v)` formats, `error(text)` does not.
// Nothing is formatted when the level is off.
template <Level L>
struct FormattedAt {
  template <class... Args>
  void operator()(Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (enabled(L))
      write(L, fmt::vformat(fmt::string_view(f.str), fmt::make_format_args(args...)), f.where);
  }
};
template <Level L>
struct PlainAt {
  void operator()(Message m) const {
    if (enabled(L)) write(L, m.text, m.where);
  }
};

inline constexpr FormattedAt<Level::error> errorf;
inline constexpr FormattedAt<Level::warning> warnf;
inline constexpr FormattedAt<Level::info> infof;
inline constexpr FormattedAt<Level::debug> debugf;
inline constexpr PlainAt<Level::error> error;
inline constexpr PlainAt<Level::warning> warn;
inline constexpr PlainAt<Level::info> info;
inline constexpr PlainAt<Level::debug> debug;

template <class... Args>
[[noreturn]] void fatalf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
  writeFatal(fmt::vformat(fmt::string_view(f.str), fmt::make_format_args(args...)), f.where);
}
[[noreturn]] inline void fatal(Message m) {
  writeFatal(m.text, m.where);
}

}  // namespace florim::log
