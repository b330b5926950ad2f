// The development tools as the end-to-end tests' peers: devbroker and the exporter
// stand-in, each started on a free loopback port that it prints as its first line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace florim::test {

// A program of ours that prints its address as its first line, with that address.
struct Peer {
  std::unique_ptr<ChildProcess> process;
  std::string address;  // "127.0.0.1:PORT"; empty when it did not start
  std::string port() const { return address.substr(address.rfind(':') + 1); }
};

inline Peer startDevbroker(std::vector<std::string> args = {}) {
  args.insert(args.begin(), DEVBROKER_BIN);
  Peer p{ChildProcess::start(args, ChildProcess::Stderr::discard), ""};
  if (!p.process) return p;
  p.address = p.process->readLine(std::chrono::seconds(10)).value_or("");
  return p;
}

inline Peer startStandin(std::vector<std::string> args) {
  args.insert(args.begin(), {STANDIN_BIN, "--port", "0"});
  Peer p{ChildProcess::start(args), ""};
  if (!p.process) return p;
  const std::string line = p.process->readLine(std::chrono::seconds(10)).value_or("");
  if (line.starts_with("listening on ")) p.address = line.substr(13);
  return p;
}

}  // namespace florim::test
