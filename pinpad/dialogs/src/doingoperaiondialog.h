// The progress dialog: "操作中", "请勿移除UKey" and the Doing.png image.
#pragma once

#include "custombasedialog.h"

class QTimer;

// objectNames: "DoingOperaionDialog", "doingTitleLabel", "doingTipLabel", "doingImageLabel".
// Frameless, always on top, 251x136.
class DoingOperaionDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    enum dialog_type {
        AutoClose = 0,   // exec() closes the dialog (accepted) after 1.5 s
        StayOpen = 1,    // stays until the caller closes it
    };

    explicit DoingOperaionDialog(QWidget* parent = nullptr);
    ~DoingOperaionDialog() override;

    void SetDialogType(dialog_type type);
    int exec() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    dialog_type type_ = AutoClose;
    QTimer* closeTimer_ = nullptr;
};
