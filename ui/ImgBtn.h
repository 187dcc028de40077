// TImgBtn: the launcher's push button, a picture that switches between its normal,
// hover and pressed pictures as the pointer enters, leaves, presses and releases it.
#pragma once

#include <QPixmap>
#include <QWidget>

#include <functional>

namespace duskmere {

// The mouse message that caused a transition of a TImgBtn.
struct TWMMouse {
  enum Kind { MouseEnter, MouseLeave, LButtonDown, LButtonUp };
  Kind Msg = MouseEnter;
  Qt::MouseButtons Keys;  // buttons held when the message arrived
  int XPos = 0;           // pointer position in the button's coordinates
  int YPos = 0;
};

using TOnMouseEvent = std::function<void(const TWMMouse& msg)>;

class TImgBtn : public QWidget {
  Q_OBJECT

 public:
  // Three empty pictures; not focusable; Supported true, MouseInside and Pressed false.
  explicit TImgBtn(QWidget* owner = nullptr);

  // The normal picture. Writing it copies pic and shows it at once.
  const QPixmap& Pic() const { return pic_; }
  void SetPic(const QPixmap& pic);
  // The pressed and hover pictures. Writing them copies; the display stays as it is.
  const QPixmap& PicDown() const { return picDown_; }
  void SetPicDown(const QPixmap& pic) { picDown_ = pic; }
  const QPixmap& PicUp() const { return picUp_; }
  void SetPicUp(const QPixmap& pic) { picUp_ = pic; }
  // The picture on display, drawn at the top-left at natural size, clipped.
  const QPixmap& Picture() const { return picture_; }

  // Picture switching and the four mouse events are active. With it false the
  // button keeps its picture and raises only OnClick.
  bool Supported = true;
  // The pointer is over the button.
  bool MouseInside() const { return mouseInside_; }
  // The left button went down on the button and has not been released.
  bool Pressed() const { return pressed_; }

  // Raised after the transition of the same name, when assigned.
  TOnMouseEvent OnMouseEnter;
  TOnMouseEvent OnMouseLeave;
  TOnMouseEvent OnMouseDown;
  TOnMouseEvent OnMouseUp;
  // Raised when a left press and its release both happen over the button; it runs
  // before the button goes back to its hover picture and before OnMouseUp.
  std::function<void()> OnClick;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Show(const QPixmap& pic);
  void PointerEntered(const TWMMouse& msg);
  void PointerLeft(const TWMMouse& msg);

  QPixmap pic_;
  QPixmap picDown_;
  QPixmap picUp_;
  QPixmap picture_;
  bool mouseInside_ = false;
  bool pressed_ = false;
  bool clickArmed_ = false;  // the base control's own press tracking, kept without Supported
};

}  // namespace duskmere
