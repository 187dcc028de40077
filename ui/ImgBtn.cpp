#include "ui/ImgBtn.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace duskmere {
namespace {

TWMMouse Message(TWMMouse::Kind kind, Qt::MouseButtons keys, QPoint pos) {
  TWMMouse msg;
  msg.Msg = kind;
  msg.Keys = keys;
  msg.XPos = pos.x();
  msg.YPos = pos.y();
  return msg;
}

}  // namespace

TImgBtn::TImgBtn(QWidget* owner) : QWidget(owner) {
  setFocusPolicy(Qt::NoFocus);
  setMouseTracking(true);
}

void TImgBtn::SetPic(const QPixmap& pic) {
  pic_ = pic;
  Show(pic_);
}

QSize TImgBtn::sizeHint() const {
  return picture_.isNull() ? QSize() : picture_.size();
}

void TImgBtn::Show(const QPixmap& pic) {
  picture_ = pic;
  update();
}

void TImgBtn::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture_);
}

// Qt sends no enter or leave to the button while a press on it holds the pointer, so
// the moves it receives decide those transitions too; the enter and leave that Qt
// sends later are taken only when they change something.
void TImgBtn::PointerEntered(const TWMMouse& msg) {
  if (!Supported || mouseInside_) return;
  mouseInside_ = true;
  Show(pressed_ ? picDown_ : picUp_);
  if (OnMouseEnter) OnMouseEnter(msg);
}

void TImgBtn::PointerLeft(const TWMMouse& msg) {
  if (!Supported || !mouseInside_) return;
  mouseInside_ = false;
  Show(pic_);
  if (OnMouseLeave) OnMouseLeave(msg);
}

void TImgBtn::enterEvent(QEnterEvent* event) {
  PointerEntered(Message(TWMMouse::MouseEnter, event->buttons(), event->position().toPoint()));
}

void TImgBtn::leaveEvent(QEvent*) {
  PointerLeft(Message(TWMMouse::MouseLeave, Qt::NoButton, mapFromGlobal(QCursor::pos())));
}

void TImgBtn::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (rect().contains(pos))
    PointerEntered(Message(TWMMouse::MouseEnter, event->buttons(), pos));
  else
    PointerLeft(Message(TWMMouse::MouseLeave, event->buttons(), pos));
  event->accept();
}

void TImgBtn::mousePressEvent(QMouseEvent* event) {
  // Every press is taken here so that none reaches the window and starts a drag;
  // only the left button does anything.
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  clickArmed_ = true;  // Qt holds the pointer for the button until the release
  if (!Supported) return;
  pressed_ = true;
  if (mouseInside_) Show(picDown_);
  if (OnMouseDown)
    OnMouseDown(Message(TWMMouse::LButtonDown, event->buttons(), event->position().toPoint()));
}

void TImgBtn::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const QPoint pos = event->position().toPoint();
  const bool click = clickArmed_ && rect().contains(pos);
  clickArmed_ = false;
  // The click runs first; it may hide the button or close its window, so the button
  // is only touched afterwards through a guard.
  QPointer<TImgBtn> self(this);
  if (click && OnClick) OnClick();
  if (!self || !Supported) return;
  pressed_ = false;
  if (mouseInside_) Show(picUp_);
  if (OnMouseUp) OnMouseUp(Message(TWMMouse::LButtonUp, event->buttons(), pos));
}

}  // namespace duskmere
