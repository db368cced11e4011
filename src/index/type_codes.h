// The check of a cell type code handed to a store query: refused, naming the
// argument, before the query indexes a per-type table with it.
#pragma once

#include <stdexcept>
#include <string>

namespace raravuzi {

inline void check_type_code(int code, int n_types, const char* name) {
  if (code < 0 || code >= n_types)
    throw std::invalid_argument(std::string(name) + " must be a cell type code in [0, " +
                                std::to_string(n_types) + ")");
}

}  // namespace raravuzi
