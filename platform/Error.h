// The one error type of the system: a failure carrying the message the user sees
// and what lies behind it (the step that failed, on which path, the system's error
// number and its text), so that a message is formatted once, from those.
#pragma once

#include <stdexcept>
#include <string>

namespace duskmere {

class Error : public std::runtime_error {
 public:
  // What lies behind a failure. Step says what was attempted ("Cannot create
  // file"), Path the file or folder as the message shows it, Number the system's
  // error number (errno, or platform's number for a Windows code; 0: none) and
  // Reason the system's or a library's text for it.
  struct Cause {
    std::string Step;
    std::string Path;
    int Number = 0;
    std::string Reason;
  };

  // A failure told by its text alone.
  explicit Error(const std::string& text) : std::runtime_error(text) {}
  explicit Error(const char* text) : std::runtime_error(text) {}
  // A step on a file that failed: the text is StepMessage(cause).
  explicit Error(Cause cause);
  // A failure whose text is given (a message that must read just so) with its cause.
  Error(const std::string& text, Cause cause);
  // The failure from told again by text, which holds FailureMessage(from): its cause kept.
  Error(const std::string& text, const Error& from);

  const std::string& Step() const noexcept { return cause_.Step; }
  const std::string& Path() const noexcept { return cause_.Path; }
  int Number() const noexcept { return cause_.Number; }
  const std::string& Reason() const noexcept { return cause_.Reason; }
  // True when the text says the cause already: it was made by StepMessage.
  bool TextTellsCause() const noexcept { return textTellsCause_; }

 private:
  Cause cause_;
  bool textTellsCause_ = false;
};

// "<Step> \"<Path>\". <Reason>": the form of every message about a step that
// failed on a file or folder.
std::string StepMessage(const Error::Cause& cause);

// What a status line or a console shows of a failure: its message, and for an
// Error whose message does not tell its cause, the cause after it in brackets
// ("Error (unpacking: invalid block type)").
std::string FailureMessage(const std::exception& failure);

}  // namespace duskmere
