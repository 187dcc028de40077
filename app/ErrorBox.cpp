#include "app/ErrorBox.h"

#include <QMessageBox>

#include "core/Launcher.h"

namespace duskmere {
namespace {

void ShowBox(QWidget* parent, QMessageBox::Icon icon, const std::string& text) {
  QMessageBox box(icon, QString::fromLatin1(kApplicationTitle), QString::fromLocal8Bit(text),
                  QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);  // a message is never markup, whatever it holds
  box.exec();
}

}  // namespace

void ShowErrorBox(QWidget* parent, const std::string& message) {
  ShowBox(parent, QMessageBox::Critical, ErrorBoxText(message));
}

void ShowMessageBox(QWidget* parent, const std::string& text) {
  ShowBox(parent, QMessageBox::NoIcon, text);
}

}  // namespace duskmere
