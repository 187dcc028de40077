#include "app/HostsRightsRequest.h"

#include <QProcess>
#include <QStringList>

namespace duskmere {

HostsRightsRequest::HostsRightsRequest(QObject* parent) : QObject(parent) {}

HostsRightsRequest::~HostsRightsRequest() {
  Abandon();
}

void HostsRightsRequest::Start(const std::vector<std::string>& arguments, std::string refusal,
                               std::function<void(const std::string&)> done) {
  if (process_) return;
  refusal_ = std::move(refusal);
  done_ = std::move(done);
  process_ = new QProcess(this);
  process_->setStandardOutputFile(QProcess::nullDevice());
  QStringList args;
  for (const std::string& a : arguments) args << QString::fromLocal8Bit(a);
  connect(process_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
    Finish(true, status == QProcess::NormalExit ? exitCode : -1);
  });
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) Finish(false, -1);
  });
  process_->start(QStringLiteral("pkexec"), args);
}

void HostsRightsRequest::Finish(bool started, int exitStatus) {
  if (!process_) return;
  const std::string message = HostsRightsOutcome(
      started, exitStatus, process_->readAllStandardError().toStdString(), refusal_);
  process_->deleteLater();
  process_ = nullptr;
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(message);
}

void HostsRightsRequest::Abandon() {
  if (!process_) return;
  QProcess* process = process_;
  process_ = nullptr;
  done_ = nullptr;
  process->disconnect(this);
  process->kill();
  process->waitForFinished(1000);
  delete process;
}

}  // namespace duskmere
