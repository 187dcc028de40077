// The one error type of the system: a failure carrying the message the user sees.
#pragma once

#include <stdexcept>
#include <string>

namespace duskmere {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace duskmere
