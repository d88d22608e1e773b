#pragma once

#include <string>

#include "tools/configgen/data.hpp"

namespace configgen {

// The Windows version resource. Fixed versions come from the configuration, the version strings
// from the build package.
std::string generate_rc(const Data& d);

}  // namespace configgen
