// The text of the error box that an event handler's failure ends in, the same in
// every window.
#pragma once

#include <string>

namespace duskmere {

// The text of an error box: message with a full stop appended when its last
// character sorts after "." in character order (bytes compared unsigned).
std::string ErrorBoxText(const std::string& message);

}  // namespace duskmere
