// The key manager's window: the inserted keys, the key operations, the certificates of
// the chosen key and the About tab.
#pragma once

#include <QFuture>
#include <QList>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "tokenmanager.h"

class CertificateListModel;
class ParentDaemon;
class QModelIndex;
class QTranslator;
namespace Ui {
class MainWidget;
}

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

    TokenManager* tokenManager() const { return tokenManager_.get(); }
    // The certificates of the chosen key, as the table shows them.
    CertificateListModel* certificateModel() const { return certificateModel_; }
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
    void onCertificateTableWidgetDbClicked(const QModelIndex& index);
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
    // Sets every button from the window's state (the one place of the enable rules).
    void updateButtons();
    // Forgets the certificate buttons' permissions (none chosen, no clean-up known).
    void resetCertificateButtons();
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
    bool runKeyOperation(const std::function<uint32_t(TokenManager*, const KeyId&)>& operation, uint32_t* result,
                         bool* told = nullptr);
    uint32_t waitForSync(const QFuture<uint32_t>& future);
    // Tells the user that the key went away during an operation, when it did.
    bool reportKeyGone(unsigned slot, uint32_t result);
    // Tells the user, once, that no pinpad daemon took the operation's PIN request.
    bool reportPinpadSilent(uint32_t result);
    QString osBuildText() const;

    // What the buttons may offer; updateButtons() turns it into their states.
    struct ButtonState {
        bool keyChosen = false;        // the key buttons and the SM2 toggle
        bool viewCertificate = false;  // a row with a certificate was clicked
        bool deleteCertificate = false;
        bool cleanUp = false;          // the last discovery found something to clean up
    };

    // Destroyed in reverse order: the layout object, the token model, the parent watch.
    std::unique_ptr<ParentDaemon> parentDaemon_;
    std::unique_ptr<TokenManager> tokenManager_;
    std::unique_ptr<Ui::MainWidget> ui_;
    CertificateListModel* certificateModel_ = nullptr;  // child of the window
    QTranslator* translator_ = nullptr;
    int currentLanguageIndex_ = 0;
    QString currentComboInfo_;
    ButtonState buttons_;
    bool operationRunning_ = false;
};
