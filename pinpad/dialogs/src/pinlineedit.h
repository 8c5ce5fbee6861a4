// A PIN field of the change and new-PIN dialogs: letters and digits only, at most 6,
// masked with U+273B, no context menu, no text cursor, no pasting, and a hint shown in
// plain text while the focused field was not typed in yet.
#pragma once

#include <QLineEdit>

class PinLineEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kPinLength = 6;

    PinLineEdit(const QString& hint, bool newPin, QWidget* parent = nullptr);
    ~PinLineEdit() override;

    // The typed PIN; empty while the hint is shown.
    QString pin() const;
    bool showingHint() const { return showingHint_; }
    // Drops the hint (if shown) and switches to password echo with the 6-character limit.
    void leaveHint();
    // Appends a character as the soft keyboard types it (ignored when full or not allowed).
    void typeCharacter(const QString& c);
    // Removes the last character.
    void removeLast();
    // Empties the field (password echo).
    void clearPin();

signals:
    void focusReceived(PinLineEdit* field);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // No pasting of the X selection with the middle button.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void showHint();

    QString hint_;
    bool newPin_;
    bool showingHint_ = false;
    bool typed_ = false;
};
