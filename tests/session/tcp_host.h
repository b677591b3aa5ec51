// A host program started in TCP-driven mode on a port of its own, with a client connected once
// the program has said that it listens there and the listener is its own.
#pragma once

#include <string>
#include <vector>

#include "session/serving_child.h"

namespace tessel::test {

class TcpHost : public ServingChild {
 public:
  // args[0] is the program's name; "--tcp" and the port are appended. False when the program
  // ended (or failed) before it served; `early` then holds its output.
  bool start(const std::string& program, std::vector<std::string> args, const std::string& folder,
             const std::vector<std::string>& env) {
    args.insert(args.end(), {"--tcp", "{port}"});
    return ServingChild::start(program, args, folder, env);
  }
};

}  // namespace tessel::test
