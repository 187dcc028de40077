// The --help text of the launcher window program, one text for the Qt and the
// Win32 window: what the program is, the environment variables it reads and where
// updater.ini is described.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace duskmere {

// An environment variable the window program reads.
struct HelpVariable {
  std::string_view Name;     // "DM_CA_FILE=FILE"
  std::string_view Meaning;  // one paragraph, wrapped by LauncherHelpText
};

// The variables both windows read.
std::vector<HelpVariable> CommonHelpVariables();

// The whole text: usage, the variables (in a column, wrapped to 80 characters),
// then notes (whole lines, or empty), then the pointer to the updater.ini reference.
std::string LauncherHelpText(const std::vector<HelpVariable>& variables, std::string_view notes);

}  // namespace duskmere
