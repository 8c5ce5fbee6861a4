// The key manager's window: the inserted keys, the key operations, the certificates of
// the chosen key and the About tab.
#pragma once

#include <QFuture>
#include <QList>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "tokenmanager.h"

struct Ui_MainWidget;
class ParentDaemon;
class QTableWidgetItem;
class QTranslator;

class MainWidget : public QWidget {
    Q_OBJECT

public:
    // Object name of every message box the window shows (tests find them by it).
    static constexpr const char* kMessageBoxName = "keysteadMessageBox";
    static constexpr const char* kDeleteQuestionName = "keysteadDeleteQuestion";
    static constexpr const char* kCleanUpQuestionName = "keysteadCleanUpQuestion";

    explicit MainWidget(QWidget* parent = nullptr);
    ~MainWidget() override;

    void setTranslator(QTranslator* translator);

    TokenManager* tokenManager() const { return tokenManager_; }
    QString currentComboInfo() const { return currentComboInfo_; }
    // True while a key operation runs on the thread pool.
    bool isOperationRunning() const { return operationRunning_; }

    // Shows one of the window's messages (Information icon, title "提示", OK "确 定").
    static void showMessage(const QString& text);

public slots:
    void onVerifyKeyPassword();
    void onChangeKeyPassword();
    void onChangeKeyName();
    void onViewKeyInfo();
    void onCurrentKeyChange(const QString& text);
    void onChangeLanguage(int index);
    void onViewCertificateInfo();
    void onDelCertificateInfo();
    void onClearKeyInfo();
    void onCertificateTableWidgetDbClicked(QTableWidgetItem* cell);
    void onCertificateTableWidgetCellClicked(int row, int column);
    void onToggleCleanKeyInfoButtonEnable(bool enable);
    void onTokenInitError();
    void onTokenInitSuccess();
    void onInitDevice();
    void onUKeySetting();
    void onToggleECCCertVisiblePushButton();

protected:
    void changeEvent(QEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    void initTokenManager();
    void initParentDaemon();
    void toggleKeyButtonEnable(bool enable);
    void toggleCertButtonEnable(bool enable);
    void setLanguageComboBoxItemUserData();
    void setKeyComboBox();
    void setCertificateTableWidget();
    void viewCertificateInfo(int row);
    // Names what the clean-up deletes and asks before; true when the user agrees.
    bool confirmCleanUp(const QList<TokenManager::CleanUpEntry>& plan);
    // Runs a key operation on the global thread pool on the slot of the chosen key (looked
    // up here, in the GUI thread) while a local event loop keeps the window alive; returns
    // its result. false when no operation was started (none chosen, or one runs already).
    // told (may be null) tells whether the user was already shown a message about it
    // (the key went away, or no pinpad daemon answered).
    bool runKeyOperation(const std::function<uint32_t(TokenManager*, unsigned)>& operation, uint32_t* result,
                         bool* told = nullptr);
    uint32_t waitForSync(const QFuture<uint32_t>& future);
    // Tells the user that the key went away during an operation, when it did.
    bool reportKeyGone(unsigned slot, uint32_t result);
    // Tells the user, once, that no pinpad daemon took the operation's PIN request.
    bool reportPinpadSilent(uint32_t result);
    QString osBuildText() const;

    Ui_MainWidget* ui_;
    TokenManager* tokenManager_ = nullptr;
    ParentDaemon* parentDaemon_ = nullptr;
    QTranslator* translator_ = nullptr;
    int currentLanguageIndex_ = 0;
    QString currentComboInfo_;
    bool operationRunning_ = false;
};
