/*
 * Supplies the pieces the dialogs share. CloseBtn is a label that acts as a button: it shows a
 * grey border on hover and emits clicked on a left press. CustomBaseDialog loads images from the
 * installation's PNG directory, makes windows frameless and on top, and moves the window with
 * left-button drags once dragMove_ is set. A drag runs press, move, release: the press stores the
 * cursor's offset from the frame, each move keeps that offset, and the release ends it.
 */
#include "custombasedialog.h"

#include <QDebug>
#include <QFile>
#include <QMouseEvent>
#include <QPixmap>

#include "kavra/settings.h"

CloseBtn::CloseBtn(QWidget* parent, const QString& imageName) : QLabel(parent) {
    setObjectName(QStringLiteral("CloseBtn"));
    baseStyle_ = QStringLiteral("QLabel{background-color:white;border:1px solid transparent;}");
    setStyleSheet(baseStyle_);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    const QPixmap pix = CustomBaseDialog::loadImage(imageName);
    if (!pix.isNull()) setPixmap(pix);
}

void CloseBtn::enterEvent(QEvent* event) {
    setStyleSheet(QStringLiteral("QLabel{background-color:white;border:1px solid grey;}"));
    QLabel::enterEvent(event);
}

void CloseBtn::leaveEvent(QEvent* event) {
    // Leaving restores the style saved at construction, which has the transparent border.
    setStyleSheet(baseStyle_);
    QLabel::leaveEvent(event);
}

void CloseBtn::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        event->accept();
        emit clicked();
        return;
    }
    QLabel::mousePressEvent(event);
}

CustomBaseDialog::CustomBaseDialog(QWidget* parent) : QDialog(parent) {}

CustomBaseDialog::~CustomBaseDialog() = default;

int CustomBaseDialog::doModalAndExec() {
    return exec();
}

QString CustomBaseDialog::imagePath(const QString& name) {
    return QString::fromStdString(kavra::InstallPath("PNG/")) + name;
}

QPixmap CustomBaseDialog::loadImage(const QString& name) {
    const QString path = imagePath(name);
    QPixmap pix;
    // On a missing or unreadable file the pixmap stays null and only a debug message is written,
    // so callers check isNull.
    if (!QFile::exists(path) || !pix.load(path)) qDebug() << "缺少图片" << path;
    return pix;
}

void CustomBaseDialog::setFramelessOnTop() {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
}

void CustomBaseDialog::mousePressEvent(QMouseEvent* event) {
    if (dragMove_ && event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Example: pressing at global (500,300) with the frame at (400,250) stores (100,50);
        // moving the cursor to (600,320) then moves the window to (500,270).
        dragOffset_ = event->globalPos() - frameGeometry().topLeft();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void CustomBaseDialog::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPos() - dragOffset_);
        event->accept();
        return;
    }
    QDialog::mouseMoveEvent(event);
}

void CustomBaseDialog::mouseReleaseEvent(QMouseEvent* event) {
    // Cleared on the release of any button, so a later move with no press does not drag.
    dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}
