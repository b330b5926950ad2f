// Build information and the version text.
#include "build_info.h"

#include <fmt/format.h>

namespace florim {

std::string toolchainVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so its test has to come first; the other way round a clang
  // build would call itself gcc.
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

BuildInfo buildInfo(std::string_view version, std::string_view revision) {
  BuildInfo info;
  info.version = version;
  info.revision = revision;
  info.toolchain = toolchainVersion();
  return info;
}

BuildInfo thisBuild() {
  return buildInfo(FLORIM_VERSION, FLORIM_REVISION);
}

std::string versionText(std::string_view program, const BuildInfo& info) {
  // Labels are padded so that every value starts in column 21.
  std::string text = fmt::format(
      "{}, version {} (branch: {}, revision: {})\n"
      "  build user:       {}\n"
      "  build date:       {}\n"
      "  compiler version: {}",
      program, info.version, info.branch, info.revision, info.buildUser, info.buildDate,
      info.toolchain);
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  // Only the two ends of the whole text are trimmed. An empty toolchain leaves the last line as
  // its bare label without the padding after it, while an empty build user or build date further
  // up keeps its padding.
  std::size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  // When everything was blank, begin has reached end and this gives an empty string.
  return text.substr(begin, end - begin);
}

}  // namespace florim
