// The prompt that offers to open the installed banking client.
#pragma once

#include <string>

#include <QString>

#include "custombasedialog.h"

class QCheckBox;
class QLabel;
class QTimer;

// objectNames: "OpenWebDialog", "logoLabel", "openCloseBtn", "openMsgLabel",
// "yesPushButton" ("是"), "noPushButton" ("否"), "alwaysOpenCheckBox" ("总是打开").
// Frameless, always on top, 408x184. Closes itself (rejected) 10 s after it is shown.
class OpenWebDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    explicit OpenWebDialog(const std::string& clientKind = {}, QWidget* parent = nullptr);
    ~OpenWebDialog() override;

    void setMsg(const std::string& clientKind);
    QString message() const;

public slots:
    // "是": remembers "总是打开" when ticked, starts "openClient.sh" for a personal or
    // corporate key, closes the prompt.
    void openClient();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    char kind_ = 0;
    QLabel* msg_ = nullptr;
    QCheckBox* always_ = nullptr;
    QTimer* autoClose_ = nullptr;
};
