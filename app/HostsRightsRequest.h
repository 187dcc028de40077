// The request for the hosts file's rights through pkexec as a QProcess: it runs on
// the window's event loop, which calls done when the process has ended.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

#include "app/HostsRights.h"

class QProcess;

namespace duskmere {

class HostsRightsRequest : public QObject, public HostsRightsAsker {
  Q_OBJECT

 public:
  explicit HostsRightsRequest(QObject* parent = nullptr);
  ~HostsRightsRequest() override;

  // Starts "pkexec arguments..." found on the PATH and returns at once; done is
  // called later, on this thread, with HostsRightsOutcome's text. Ignored while a
  // request runs.
  void Start(const std::vector<std::string>& arguments, std::string refusal,
             std::function<void(const std::string&)> done) override;
  bool Running() const override { return process_ != nullptr; }
  // Ends a running request without calling done (the window is closing).
  void Abandon() override;

 private:
  void Finish(bool started, int exitStatus);

  QProcess* process_ = nullptr;
  std::string refusal_;
  std::function<void(const std::string&)> done_;
};

}  // namespace duskmere
