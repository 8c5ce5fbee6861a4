// The base of every dialog of the library, and the close button of their title bars.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPoint>
#include <QString>

// A label showing the close image; a left-button press emits clicked(). While the
// pointer is over it, it gets a 1-pixel grey border.
class CloseBtn : public QLabel {
    Q_OBJECT
public:
    // `imageName`: a file under the installation directory's "PNG/" folder.
    explicit CloseBtn(QWidget* parent = nullptr, const QString& imageName = QStringLiteral("close.png"));

signals:
    void clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString baseStyle_;
};

// A QDialog run modally by doModalAndExec() (1 accepted, 0 rejected), with the helpers
// the dialogs share: frameless always-on-top windows, image paths in the installation
// directory, and moving a frameless window by dragging it.
class CustomBaseDialog : public QDialog {
    Q_OBJECT
public:
    explicit CustomBaseDialog(QWidget* parent = nullptr);
    ~CustomBaseDialog() override;

    // Runs the dialog modally with its own exec() and returns that result.
    int doModalAndExec();

    // "<install dir>PNG/<name>" (the installation directory comes from kavra::InstallDir).
    static QString imagePath(const QString& name);
    // The pixmap of imagePath(name); a null pixmap (and a debug line) when missing.
    static QPixmap loadImage(const QString& name);

protected:
    // Frameless, always on top; the dialog keeps this look for its lifetime.
    void setFramelessOnTop();
    // When on, a left-button drag anywhere on the dialog's background moves it.
    void setDragMove(bool on) { dragMove_ = on; }

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool dragMove_ = false;
    bool dragging_ = false;
    QPoint dragOffset_;
};
