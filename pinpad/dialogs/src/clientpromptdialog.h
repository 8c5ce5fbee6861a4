// What the two banking-client prompts share: the frame, the message, and closing
// themselves a while after they are shown.
#pragma once

#include <QString>

#include "custombasedialog.h"

class QLabel;
class QTimer;
class QVBoxLayout;

// Frameless, always on top, draggable, 408x184 on the translucent panel. Closes itself
// (rejected) `closeMs` (scaled) after it is shown. `kind_` is the customer kind ('0'
// personal, '8' corporate) of the key's serial.
class ClientPromptDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    ~ClientPromptDialog() override;

    QString message() const;

protected:
    ClientPromptDialog(const QString& name, const QString& closeName, const QString& msgName, int closeMs,
                       QWidget* parent);

    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    char kind_ = 0;
    QLabel* msg_ = nullptr;
    QVBoxLayout* layout_ = nullptr;  // the subclass adds its row of buttons here

private:
    int closeMs_;
    QTimer* autoClose_ = nullptr;
};
