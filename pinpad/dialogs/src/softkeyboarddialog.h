// The on-screen keyboard of the PIN dialogs: a fixed layout (never shuffled) of the
// digits and letters with Caps, close, clear, delete and enter keys.
#pragma once

#include <QDialog>
#include <QList>

class QPushButton;

// objectNames: "SoftKeyboardDialog"; character keys "softKey_<c>" (c: 0-9, a-z, named by
// the lower-case letter), "softKeyCaps", "softKeyClose" ("关闭"), "softKeyClear" ("清空"),
// "softKeyDelete" ("删除"), "softKeyEnter" ("确定"). 480x168.
class SoftKeyboardDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 168;

    explicit SoftKeyboardDialog(QWidget* parent = nullptr);

    bool upperCase() const { return upper_; }

signals:
    void EnterEvent();
    void BackEvent();
    void CloseEvent();
    void ClearEvent();
    void NormalCharEvent(QString text);

public slots:
    // true: letters show in upper case.
    void ChangeSoftKeyboardText(bool upper);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void addCharKey(char c, int x, int y);
    QPushButton* addFunctionKey(const QString& text, const char* name, int y);
    void updateCapsKey();

    bool upper_ = false;
    QList<QPushButton*> letterKeys_;
    QPushButton* caps_ = nullptr;
};
