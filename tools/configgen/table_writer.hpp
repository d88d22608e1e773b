#pragma once

#include <string>

#include "tools/configgen/data.hpp"

namespace configgen {

// The C++ source of the configuration tables.
std::string generate_tables(const Data& d);

}  // namespace configgen
