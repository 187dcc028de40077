// The launcher's two kinds of message box: the error box that an event handler's
// failure ends in, and the plain modal message with its OK button.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace duskmere {

// Shows a text to the user and returns once the box has been closed.
using MessageFn = std::function<void(const std::string& text)>;

// The text of an error box: message with a full stop appended when its last
// character sorts after "." in character order (bytes compared unsigned).
std::string ErrorBoxText(const std::string& message);

// A modal error box over parent: ErrorBoxText(message), the application title
// "DuskmereUpdater" as caption, an error icon and one OK button.
void ShowErrorBox(QWidget* parent, const std::string& message);

// A modal message box over parent with text as it is, the application title as
// caption, no icon and one OK button.
void ShowMessageBox(QWidget* parent, const std::string& text);

}  // namespace duskmere
