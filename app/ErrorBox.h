// The launcher's two kinds of message box: the error box that an event handler's
// failure ends in, and the plain modal message with its OK button.
#pragma once

#include <string>

#include "app/ErrorBoxText.h"
#include "app/MainView.h"

class QWidget;

namespace duskmere {

// A modal error box over parent: ErrorBoxText(message), the application title
// "DuskmereUpdater" as caption, an error icon and one OK button.
void ShowErrorBox(QWidget* parent, const std::string& message);

// A modal message box over parent with text as it is, the application title as
// caption, no icon and one OK button.
void ShowMessageBox(QWidget* parent, const std::string& text);

}  // namespace duskmere
