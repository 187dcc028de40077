#include "app/HostsRights.h"

#include <QProcess>
#include <QStringList>

namespace duskmere {
namespace {

// The last line of a program's message, without the blanks around it.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  const std::size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

std::string HostsToolBeside(const std::string& executablePath) {
  const std::size_t slash = executablePath.rfind('/');
  return (slash == std::string::npos ? std::string() : executablePath.substr(0, slash + 1)) +
         "duskmere";
}

std::vector<std::string> HostsRightsArguments(const std::string& tool, const std::string& hostsFile,
                                              const std::string& baseDir) {
  std::string folder = baseDir;
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return {tool, "hosts", "--hosts-file", hostsFile, folder.empty() ? std::string("/") : folder};
}

std::string HostsRightsOutcome(bool started, int exitStatus, const std::string& toolMessage,
                               const std::string& refusal) {
  if (started && exitStatus == 0) return {};
  // pkexec itself ends with 126 when the consent was refused and 127 when it could
  // not be asked for; the tool ends with 1 and says why.
  const std::string said = LastLine(toolMessage);
  if (started && exitStatus == 1 && !said.empty()) return said;
  return refusal;
}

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
