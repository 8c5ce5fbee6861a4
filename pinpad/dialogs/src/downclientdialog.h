// The prompt that recommends downloading the bank's desktop banking client.
#pragma once

#include <string>

#include <QString>
#include <QUrl>

#include "clientpromptdialog.h"

class QPushButton;

// objectNames: "DownClientDialog", "logoLabel", "downCloseBtn", "downMsgLabel",
// "downloadPushButton" ("下载客户端"), "nextTimePushButton" ("下次再说"),
// "neverUsePushButton" ("永不使用"). Frameless, always on top, 408x184. Closes itself
// (rejected) 9 s after it is shown.
class DownClientDialog : public ClientPromptDialog {
    Q_OBJECT
public:
    // `clientKind`: the key's 16-character serial; its seventh character is the customer
    // kind ('0' personal, '8' corporate).
    explicit DownClientDialog(const std::string& clientKind = {}, QWidget* parent = nullptr);
    ~DownClientDialog() override;

    void setMsg(const std::string& clientKind);

    // The download address for a machine type (uname) and a customer-kind character;
    // empty when either is not one of the known values.
    static QUrl downloadAddress(const QString& machine, char kind);
    // The machine type reported by uname.
    static QString machineType();

public slots:
    void onOpenWeb();
    void onSetNeverUse();

private:
};
