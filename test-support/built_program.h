// How a test starts a program of the build. In a cross build (cmake/arm64-toolchain.cmake)
// ctest runs each test under the build's emulator, qemu-user, and the build's programs
// that a test starts as children must run under it too: the kernel cannot run them
// itself, and the tests do not lean on binfmt_misc entries of the machine, which are
// global state that another process may change. Such a build defines
// TESSEL_TEST_EMULATOR and TESSEL_TEST_BUILT_PROGRAMS (its bin/ folder); in a native
// build, and for the build host's own programs (kcat, java, openssl), nothing changes.
//
//   const tessel::test::Exec e = tessel::test::execOf(FLORIM_BIN, {"florim", "--version"});
//   posix_spawn(&pid, e.path.c_str(), ..., argvOf(e.argv), environ);
#pragma once

#include <string>
#include <vector>

namespace tessel::test {

struct Exec {
  std::string path;               // what to execute
  std::vector<std::string> argv;  // its arguments, argv[0] first
};

// What to execute to run `program` with `argv` (argv[0] as the program is to see it).
inline Exec execOf(const std::string& program, std::vector<std::string> argv) {
#if defined(TESSEL_TEST_EMULATOR)
  if (program.starts_with(TESSEL_TEST_BUILT_PROGRAMS)) {
    // qemu-user's -0 keeps the program's own argv[0].
    std::vector<std::string> wrapped{TESSEL_TEST_EMULATOR, "-0",
                                     argv.empty() ? program : argv.front(), program};
    if (!argv.empty()) wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
    return {TESSEL_TEST_EMULATOR, std::move(wrapped)};
  }
#endif
  if (argv.empty()) argv.push_back(program);
  return {program, std::move(argv)};
}

// Whether the tests run under an emulator: slower by some factor, in every step.
#if defined(TESSEL_TEST_EMULATOR)
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

}  // namespace tessel::test
