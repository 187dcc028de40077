/*
 * Builds the text of a failure and keeps its cause beside it. The constructors record in
 * textTellsCause_ whether the text covers the cause, and FailureMessage adds the cause only where
 * it does not.
 */
#include "platform/Error.h"

#include <utility>

namespace duskmere {

// The base is initialised before cause_, so StepMessage reads cause before it is moved from.
Error::Error(Cause cause)
    : std::runtime_error(StepMessage(cause)), cause_(std::move(cause)), textTellsCause_(true) {}

Error::Error(const std::string& text, Cause cause)
    : std::runtime_error(text), cause_(std::move(cause)) {}

Error::Error(const std::string& text, const Error& from)
    : std::runtime_error(text), cause_(from.cause_), textTellsCause_(true) {}

std::string StepMessage(const Error::Cause& cause) {
  return cause.Step + " \"" + cause.Path + "\". " + cause.Reason;
}

std::string FailureMessage(const std::exception& failure) {
  std::string text = failure.what();
  const auto* error = dynamic_cast<const Error*>(&failure);
  if (error == nullptr || error->TextTellsCause() || error->Reason().empty()) return text;
  text += " (";
  if (!error->Step().empty()) text += error->Step() + ": ";
  return text + error->Reason() + ")";
}

}  // namespace duskmere
