#pragma once

#include <string>

namespace configgen {

// A fault in the input: configgen prints it and fails the build.
struct Failure {
  std::string message;
};

[[noreturn]] inline void fail(const std::string& file, const std::string& what) {
  throw Failure{file + ": " + what};
}

}  // namespace configgen
