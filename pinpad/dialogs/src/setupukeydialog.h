// The key-settings dialog: whether the PIN is asked at every signature.
#pragma once

#include "custombasedialog.h"

class QRadioButton;
class QPushButton;

// objectNames: "SetUpUKeyDialog", "pinCacheGroupBox", "NoCacheradioButton",
// "CacheradioButton", "SavePushButton" ("确认"), "ClosePushButton" ("取消").
class SetUpUKeyDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    explicit SetUpUKeyDialog(QWidget* parent = nullptr);
    ~SetUpUKeyDialog() override;

    // true: "是，每次交易签名时都验证" checked; false: "否，无需每次交易时都验证".
    void SetPINCacheFlag(bool askEverySignature);
    // The chosen cache value after "确认": 1 ask at every signature, 0 not.
    unsigned cacheValue() const { return cacheValue_; }
    // Disables the choice (both radio buttons).
    void setDisableTab();

public slots:
    void onSaveAndClose();

private:
    QRadioButton* noCache_ = nullptr;
    QRadioButton* cache_ = nullptr;
    unsigned cacheValue_ = 1;
};
