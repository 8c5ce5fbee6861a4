// The prompt that offers to open the installed banking client.
#pragma once

#include <string>

#include <QString>

#include "clientpromptdialog.h"

class QCheckBox;

// objectNames: "OpenWebDialog", "logoLabel", "openCloseBtn", "openMsgLabel",
// "yesPushButton" ("是"), "noPushButton" ("否"), "alwaysOpenCheckBox" ("总是打开").
// Frameless, always on top, 408x184. Closes itself (rejected) 10 s after it is shown.
class OpenWebDialog : public ClientPromptDialog {
    Q_OBJECT
public:
    explicit OpenWebDialog(const std::string& clientKind = {}, QWidget* parent = nullptr);
    ~OpenWebDialog() override;

    void setMsg(const std::string& clientKind);

public slots:
    // "是": remembers "总是打开" when ticked, starts "openClient.sh" for a personal or
    // corporate key, closes the prompt.
    void openClient();

private:
    QCheckBox* always_ = nullptr;
};
