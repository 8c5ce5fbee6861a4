/*
 * Main window of the key manager: a combo box of present keys, a certificate table driven by
 * CertificateListModel, and buttons for the key operations. TokenManager owns the token context;
 * its init signals fill the combo box, and its custom events KeyListChanged and CertListChanged
 * rebuild the key list or the certificate table. Choosing a key stores its combo text in
 * currentComboInfo_, and each operation turns that text back into a KeyId when it runs, because
 * the lists can be rebuilt inside any nested event loop. Password, setup and initialisation
 * requests run on a worker thread through runKeyOperation while a local event loop keeps the
 * window responsive. Button states live in buttons_ and reach the widgets only through
 * updateButtons.
 */
#include "mainwidget.h"

#include <sys/utsname.h>

#include <QApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <QtConcurrent>

#include <algorithm>

#include <kavra/device_service.h>
#include <kavra/pinpad_client.h>
#include <kavra/pinpad_types.h>

#include "certificateinfodialog.h"
#include "certificateitem.h"
#include "certificatelistmodel.h"
#include "modifykeynamedig.h"
#include "multilanguagetool.h"
#include "parentdaemon.h"
#include "startup.h"
#include "tokenmanager.h"
#include "ui_mainwidget.h"
#include "viewkeymessagedlg.h"

namespace {

// Result treated as a user cancellation: reportKeyGone, onInitDevice and onDelCertificateInfo show
// no dialog for it.
constexpr uint32_t kCancelled = 0xFFFFFF9Cu;
// Fixed-size dialog flags shared by the message and question boxes in this file.
constexpr Qt::WindowFlags kMessageFlags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint;
// Room added to a column's widest text.
constexpr int kColumnPadding = 40;

}  // namespace

MainWidget::MainWidget(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::MainWidget>()) {
    keysteadInitResources();
    registerCertificateItemMetaType();
    ui_->setupUi(this);
    // Stays 0 unless setLanguageComboBoxItemUserData finds the stored language.
    currentLanguageIndex_ = 0;

    // Language choice and certificate deletion are not offered; their slots stay connected.
    ui_->label_3->hide();
    ui_->languagesComboBox->hide();
    ui_->delCertificateInfoPushButton->hide();
    ui_->cleanKeyInfoPushButton->show();

    // Filled even though hidden, so onChangeLanguage and changeEvent work with real indexes.
    MultiLanguageTool::setLanguageComboBoxValues(ui_->languagesComboBox);
    setLanguageComboBoxItemUserData();

    // The token model and the certificate list under the table; the token context opens
    // in initTokenManager(), once the window listens.
    tokenManager_ = std::make_unique<TokenManager>(this);
    // The token manager is created first because the model is built on it.
    certificateModel_ = new CertificateListModel(tokenManager_.get(), this);
    QTableView* table = ui_->certificateTableWidget;
    table->setModel(certificateModel_);
    // Only the text columns are shown; setCertificateTableWidget sizes just those.
    table->setColumnHidden(CertificateListModel::ItemColumn, true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);

    connect(table, &QTableView::clicked, this,
            [this](const QModelIndex& index) { onCertificateTableWidgetCellClicked(index.row(), index.column()); });
    connect(table, &QTableView::doubleClicked, this, &MainWidget::onCertificateTableWidgetDbClicked);
    connect(ui_->verifyKeyPasswordPushButton, &QPushButton::clicked, this, &MainWidget::onVerifyKeyPassword);
    connect(ui_->changeKeyPasswordPushButton, &QPushButton::clicked, this, &MainWidget::onChangeKeyPassword);
    connect(ui_->changeKeyNamePushButton, &QPushButton::clicked, this, &MainWidget::onChangeKeyName);
    connect(ui_->viewKeyInfoPushButton, &QPushButton::clicked, this, &MainWidget::onViewKeyInfo);
    connect(ui_->viewCertificateInfoPushButton, &QPushButton::clicked, this, &MainWidget::onViewCertificateInfo);
    connect(ui_->delCertificateInfoPushButton, &QPushButton::clicked, this, &MainWidget::onDelCertificateInfo);
    connect(ui_->cleanKeyInfoPushButton, &QPushButton::clicked, this, &MainWidget::onClearKeyInfo);
    connect(ui_->keyComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { onCurrentKeyChange(ui_->keyComboBox->itemText(index)); });
    connect(ui_->languagesComboBox, QOverload<int>::of(&QComboBox::activated), this, &MainWidget::onChangeLanguage);
    connect(ui_->initKeyPushButton, &QPushButton::clicked, this, &MainWidget::onInitDevice);
    connect(ui_->SettingPushButton, &QPushButton::clicked, this, &MainWidget::onUKeySetting);
    connect(ui_->toggleECCCertVisiblePushButton, &QPushButton::clicked, this,
            qOverload<>(&MainWidget::onToggleECCCertVisiblePushButton));
    // Applied before initTokenManager, which may fill the combo box and change the state again.
    updateButtons();

    // initTokenManager connects its signals before opening the context, so an init result emitted
    // during that call still reaches this window.
    initTokenManager();
    initParentDaemon();

    setWindowTitle(QStringLiteral("奥贝银行证书管理工具（科维恩）"));
    ui_->label_OSBuild->setText(osBuildText());
    ui_->tabWidget->setCurrentWidget(ui_->keyTab);
}

MainWidget::~MainWidget() {
    // No slot of the window runs while its parts go.
    disconnect();
    ui_->keyComboBox->disconnect(this);
    ui_->certificateTableWidget->disconnect(this);
}

void MainWidget::setTranslator(QTranslator* translator) { translator_ = translator; }

QString MainWidget::osBuildText() const {
    // Zero-initialised; if uname fails, the machine part stays empty and only the surrounding
    // words are shown.
    struct utsname name {};
    QString machine;
    if (uname(&name) == 0) machine = QString::fromLocal8Bit(name.machine);
    return QStringLiteral("适用平台(统信UOS ") + machine + QStringLiteral(")");
}

void MainWidget::showMessage(const QString& text) {
    // A local box run by exec with no parent, so the call returns only after the user answers.
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok, nullptr, kMessageFlags);
    box.setObjectName(QString::fromLatin1(kMessageBoxName));
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确 定"));
    box.exec();
}

void MainWidget::initTokenManager() {
    TokenManager* manager = tokenManager_.get();
    connect(manager, &TokenManager::managerTokenInitError, this, &MainWidget::onTokenInitError);
    connect(manager, &TokenManager::managerTokenInitSuccess, this, &MainWidget::onTokenInitSuccess);
    connect(manager, &TokenManager::toggleCleanKeyInfoButtonEnable, this,
            &MainWidget::onToggleCleanKeyInfoButtonEnable);
    manager->initTokenContext();
}

void MainWidget::initParentDaemon() { parentDaemon_ = std::make_unique<ParentDaemon>(); }

void MainWidget::updateButtons() {
    // Each key button follows keyChosen alone; the three certificate buttons each have their own
    // flag.
    for (QPushButton* b : {ui_->verifyKeyPasswordPushButton, ui_->changeKeyPasswordPushButton,
                           ui_->changeKeyNamePushButton, ui_->viewKeyInfoPushButton, ui_->initKeyPushButton,
                           ui_->SettingPushButton, ui_->toggleECCCertVisiblePushButton}) {
        b->setEnabled(buttons_.keyChosen);
    }
    ui_->viewCertificateInfoPushButton->setEnabled(buttons_.viewCertificate);
    ui_->delCertificateInfoPushButton->setEnabled(buttons_.deleteCertificate);
    ui_->cleanKeyInfoPushButton->setEnabled(buttons_.cleanUp);
}

// Only clears the flags; callers then call updateButtons so the widgets show the change.
void MainWidget::resetCertificateButtons() {
    buttons_.viewCertificate = false;
    buttons_.deleteCertificate = false;
    buttons_.cleanUp = false;
}

void MainWidget::setLanguageComboBoxItemUserData() {
    const QString stored = MultiLanguageTool::getLanguageIni();
    QComboBox* box = ui_->languagesComboBox;
    for (int i = 0; i < box->count(); ++i) {
        const QString abbreviation = MultiLanguageTool::getLanguageAbbreviationFromIndex(i);
        box->setItemData(i, abbreviation, Qt::UserRole);
        // A stored value that matches no abbreviation leaves index 0.
        if (abbreviation == stored) currentLanguageIndex_ = i;
    }
    box->setCurrentIndex(currentLanguageIndex_);
}

void MainWidget::setKeyComboBox() {
    // Clearing emits currentIndexChanged(-1), so the key buttons go off before the new list
    // arrives; adding the first item then selects it and runs onCurrentKeyChange again.
    ui_->keyComboBox->clear();
    try {
        tokenManager_->refreshTokenList();
        const QList<QString> infos = tokenManager_->getTokenComboInfos();
        for (const QString& info : infos) ui_->keyComboBox->addItem(info);
    } catch (...) {
        // The token library reports failures of its throwing calls as exceptions.
        showMessage(QStringLiteral("获取token列表时发生异常!"));
    }
}

void MainWidget::onCurrentKeyChange(const QString& text) {
    currentComboInfo_ = text;
    // Any change of key drops the certificate selection state, because the table is rebuilt for
    // the new key.
    buttons_.keyChosen = !text.isEmpty();
    resetCertificateButtons();
    updateButtons();
    setCertificateTableWidget();
}

void MainWidget::setCertificateTableWidget() {
    // Discovery also sets the clean-up button, through the token model's judgement.
    certificateModel_->setKey(tokenManager_->keyOf(currentComboInfo_));
    // With no containers, the column widths are left as they were.
    if (certificateModel_->containerCount() == 0) return;
    QTableView* table = ui_->certificateTableWidget;
    const QFontMetrics metrics(table->font());
    // Each text column gets its widest cell plus kColumnPadding: cells of 120 and 180 pixels give
    // 220, and a column whose cells are all empty gets 40.
    for (int column = 0; column < CertificateListModel::kTextColumns; ++column) {
        int width = 0;
        for (int row = 0; row < certificateModel_->rowCount(); ++row) {
            const QString text = certificateModel_->index(row, column).data().toString();
            width = std::max(width, metrics.horizontalAdvance(text) + kColumnPadding);
        }
        table->setColumnWidth(column, width);
    }
}

void MainWidget::onCertificateTableWidgetCellClicked(int row, int) {
    // Viewing needs an existing certificate on the clicked row; deleting also needs more than one
    // row in the table.
    const CertificateItem* item = certificateModel_->itemAt(row);
    if (!item) return;
    buttons_.viewCertificate = item->getIsExist();
    buttons_.deleteCertificate = item->getIsExist() && certificateModel_->rowCount() > 1;
    updateButtons();
}

void MainWidget::onViewCertificateInfo() { viewCertificateInfo(ui_->certificateTableWidget->currentIndex().row()); }

void MainWidget::onCertificateTableWidgetDbClicked(const QModelIndex& index) {
    // An invalid index becomes -1, and viewCertificateInfo stops when itemAt gives no item.
    viewCertificateInfo(index.isValid() ? index.row() : -1);
}

void MainWidget::viewCertificateInfo(int row) {
    CertificateItem* item = certificateModel_->itemAt(row);
    if (!item || !item->getIsExist()) return;
    CertificateInfoDialog dialog(this);
    dialog.showCertificateInfo(item);
    dialog.exec();
}

uint32_t MainWidget::waitForSync(const QFuture<uint32_t>& future) {
    // Connected before setFuture so a finish between the two calls is not missed, and the loop is
    // skipped when the task has already finished, where exec would wait for a signal that has
    // already come.
    QFutureWatcher<uint32_t> watcher;
    QEventLoop loop;
    connect(&watcher, &QFutureWatcher<uint32_t>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished()) loop.exec();
    return future.result();
}

bool MainWidget::runKeyOperation(const std::function<uint32_t(TokenManager*, const KeyId&)>& operation,
                                 uint32_t* result, bool* told) {
    // told says whether a dialog was already shown, so callers do not add a second message.
    if (told) *told = false;
    // Returns false without running when another operation is in progress or no key is chosen;
    // *result is then left untouched.
    if (operationRunning_ || currentComboInfo_.isEmpty()) return false;
    // The key is looked up here: the key list may be rebuilt while the task runs.
    const KeyId key = tokenManager_->keyOf(currentComboInfo_);
    if (!key.isValid()) {
        showMessage(QStringLiteral("uKey已拔出，操作已结束！"));
        if (told) *told = true;
        return false;
    }
    // Stays set across the nested event loop in waitForSync, where clicks still arrive; the
    // handlers check it and return.
    operationRunning_ = true;
    TokenManager* manager = tokenManager_.get();
    *result = waitForSync(QtConcurrent::run([manager, key, operation] { return operation(manager, key); }));
    operationRunning_ = false;
    // reportPinpadSilent runs only when reportKeyGone showed nothing, so at most one dialog
    // follows an operation.
    const bool reported = reportKeyGone(key.slot, *result) || reportPinpadSilent(*result);
    if (told) *told = reported;
    return true;
}

bool MainWidget::reportPinpadSilent(uint32_t result) {
    // The pinpad client answers a request no daemon took with a general failure; the
    // daemon's own results never leave the user without a dialog.
    if (result != kavra::pinpad::kResultGeneralFailure) return false;
    const std::string socket = kavra::pinpad::SocketPath();
    // A general failure while the socket is listening is left to the caller; only a socket with no
    // listener is reported here.
    if (kavra::SocketListening(socket)) return false;
    showMessage(QStringLiteral("PIN输入服务没有应答（%1），请确认 KavraPinpadDaemon_ORBA_XJ 已在本会话中运行后重试。")
                    .arg(QString::fromStdString(socket)));
    return true;
}

bool MainWidget::reportKeyGone(unsigned slot, uint32_t result) {
    // Success and cancellation never count as a removed key.
    if (result == 0 || result == kCancelled) return false;
    // When the code itself does not mean removal, the list is reread and the slot looked for in
    // it; a missing key gets one dialog and true either way.
    bool present = !TokenManager::isKeyGone(result);
    if (present) {
        tokenManager_->refreshTokenList();
        present = tokenManager_->slotList().contains(slot);
    }
    if (present) return false;
    showMessage(QStringLiteral("uKey已拔出，操作已结束！"));
    return true;
}

void MainWidget::onVerifyKeyPassword() {
    uint32_t r = 0;
    // The result is not inspected here; runKeyOperation has already shown any key-gone or pinpad
    // dialog.
    runKeyOperation([](TokenManager* m, const KeyId& key) { return m->verifyKeyPassword(key); }, &r);
}

void MainWidget::onChangeKeyPassword() {
    uint32_t r = 0;
    runKeyOperation([](TokenManager* m, const KeyId& key) { return m->changeKeyPassword(key); }, &r);
}

void MainWidget::onUKeySetting() {
    uint32_t r = 0;
    runKeyOperation([](TokenManager* m, const KeyId& key) { return m->setUpKey(key); }, &r);
}

void MainWidget::onInitDevice() {
    uint32_t r = 0;
    bool told = false;
    // Returns if the operation never ran; after that, success, cancellation or a dialog already
    // shown need no further message.
    if (!runKeyOperation([](TokenManager* m, const KeyId& key) { return m->initKey(key); }, &r, &told)) return;
    if (r == 0 || r == kCancelled || told) return;
    showMessage(QStringLiteral("初始化失败!"));
}

void MainWidget::onChangeKeyName() {
    if (operationRunning_ || currentComboInfo_.isEmpty()) return;
    // Copied because the rename dialog's event loop may change currentComboInfo_.
    const QString comboInfo = currentComboInfo_;
    ModifyKeyNameDig dialog(this);
    const TokenManager::KeyMessage message = tokenManager_->getKeyMessageFromComboInfo(comboInfo);
    dialog.setOldKeyLabel(message.keyName);
    if (dialog.exec() != QDialog::Accepted) return;

    // The key may have gone while the dialog was open.
    const KeyId key = tokenManager_->keyOf(comboInfo);
    if (!key.isValid()) {
        showMessage(QStringLiteral("uKey已拔出，操作已结束！"));
        return;
    }
    const QString newLabel = dialog.getNewKeyLabel();
    if (!tokenManager_->changeKeyName(key, newLabel)) return;
    tokenManager_->updateDeviceInfoMapFromID(key.slot);
    const QString updated = tokenManager_->getComboInfoFromID(key.slot);
    // The combo text is updated only if the user is still on the renamed key.
    if (currentComboInfo_ == comboInfo) {
        currentComboInfo_ = updated;
        const int index = ui_->keyComboBox->currentIndex();
        // setItemText does not emit currentIndexChanged, so currentComboInfo_ is set by hand just
        // before it.
        if (index >= 0) ui_->keyComboBox->setItemText(index, updated);
    }
}

void MainWidget::onViewKeyInfo() {
    if (operationRunning_ || currentComboInfo_.isEmpty()) return;
    const unsigned slot = tokenManager_->getKeySlotIDFromComboInfo(currentComboInfo_);
    // Refreshes the stored device info before reading it, when the combo text maps to a slot.
    if (slot != TokenManager::kNoSlot) tokenManager_->updateDeviceInfoMapFromID(slot);
    const TokenManager::KeyMessage message = tokenManager_->getKeyMessageFromComboInfo(currentComboInfo_);
    ViewKeyMessageDlg dialog(this);
    dialog.setKeyMessage(message);
    dialog.exec();
}

void MainWidget::onToggleECCCertVisiblePushButton() {
    QPushButton* button = ui_->toggleECCCertVisiblePushButton;
    // The button's text is the toggle state, so it must match exactly the strings set below.
    if (button->text() == QStringLiteral("显示国密证书")) {
        tokenManager_->onToggleECCCertVisiblePushButton(true);
        button->setText(QStringLiteral("隐藏国密证书"));
    } else {
        tokenManager_->onToggleECCCertVisiblePushButton(false);
        button->setText(QStringLiteral("显示国密证书"));
    }
    // The table is rebuilt once the token manager's visibility flag has changed.
    setCertificateTableWidget();
}

bool MainWidget::confirmCleanUp(const QList<TokenManager::CleanUpEntry>& plan) {
    QStringList lines;
    for (const TokenManager::CleanUpEntry& entry : plan) {
        // One line per planned container: it either holds no certificate, or its certificate has a
        // newer replacement.
        if (entry.withoutCertificate) {
            lines << QStringLiteral("容器“%1”：无证书").arg(entry.shownName);
        } else {
            lines << QStringLiteral("容器“%1”：证书“%2”（起始日期 %3），已有更新的证书")
                         .arg(entry.shownName, entry.subject, entry.startTime);
        }
    }
    QMessageBox question(QMessageBox::Question, QStringLiteral("UKEY优化加速"),
                         QStringLiteral("优化加速将删除以下容器及其中的密钥对和证书："), QMessageBox::Yes | QMessageBox::No,
                         nullptr, kMessageFlags);
    question.setObjectName(QString::fromLatin1(kCleanUpQuestionName));
    question.setInformativeText(lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n是否继续？"));
    question.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
    question.button(QMessageBox::No)->setText(QStringLiteral("否"));
    // No is the default, so pressing Enter does not delete anything.
    question.setDefaultButton(QMessageBox::No);
    return question.exec() == QMessageBox::Yes;
}

void MainWidget::onClearKeyInfo() {
    if (operationRunning_ || currentComboInfo_.isEmpty()) return;
    // The question runs an event loop in which the lists may be rebuilt: keep the plan.
    const KeyId key = tokenManager_->keyOf(currentComboInfo_);
    const QList<TokenManager::CleanUpEntry> plan = tokenManager_->cleanUpPlan(key);
    // An empty plan skips the question but still calls clearKeyInfo.
    if (!plan.isEmpty() && !confirmCleanUp(plan)) return;
    const uint32_t r = tokenManager_->clearKeyInfo(key, plan);
    // On failure, the buttons and the table stay as they were.
    if (r == 0) {
        resetCertificateButtons();
        updateButtons();
        setCertificateTableWidget();
    }
}

void MainWidget::onDelCertificateInfo() {
    if (operationRunning_) return;
    // With no selection the row is -1, and the handler stops when itemAt gives no item.
    const CertificateItem* item = certificateModel_->itemAt(ui_->certificateTableWidget->currentIndex().row());
    if (!item) return;
    // The question runs an event loop in which the table, and the items, may be rebuilt:
    // keep what the deletion needs, not the item.
    const QByteArray name = item->getNameBytes();
    const QString comboInfo = currentComboInfo_;

    QMessageBox question(QMessageBox::Question, QStringLiteral("证书即将删除"),
                         QStringLiteral("该删除操作完成后，您需要回到电子银行开户行网点重新下载证书，请勿轻易进行此操作!"),
                         QMessageBox::Yes | QMessageBox::No, nullptr, kMessageFlags);
    question.setObjectName(QString::fromLatin1(kDeleteQuestionName));
    question.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
    question.button(QMessageBox::No)->setText(QStringLiteral("否"));
    if (question.exec() != QMessageBox::Yes) return;

    // Looked up again after the question, from the combo text saved before it.
    const KeyId key = tokenManager_->keyOf(comboInfo);
    if (!key.isValid()) {
        showMessage(QStringLiteral("uKey已拔出，操作已结束！"));
        return;
    }
    const uint32_t r = tokenManager_->deleteCert(key, name, 0);
    if (r == 0) {
        showMessage(QStringLiteral("删除证书成功！"));
        buttons_.viewCertificate = false;
        buttons_.deleteCertificate = false;
        updateButtons();
        setCertificateTableWidget();
    } else if (r != kCancelled) {
        // A failure with the key still present gets the generic failure message; cancellation
        // shows nothing.
        if (!reportKeyGone(key.slot, r)) showMessage(QStringLiteral("删除证书失败！"));
    }
}

void MainWidget::onToggleCleanKeyInfoButtonEnable(bool enable) {
    buttons_.cleanUp = enable;
    updateButtons();
}

void MainWidget::onTokenInitError() {
    // Separates a stopped device service from a failing token driver, since each needs a different
    // remedy from the user.
    if (!kavra::DeviceServiceRunning()) {
        // Not "no key": the keys cannot be seen at all until the service runs.
        showMessage(QStringLiteral("设备服务 KavraTools 没有运行（%1 无应答），请启动设备服务后重新打开本程序。")
                        .arg(QString::fromStdString(kavra::DeviceServicePath())));
        return;
    }
    showMessage(QStringLiteral("Token环境初始化失败，检查token驱动是否开启！"));
}

void MainWidget::onTokenInitSuccess() { setKeyComboBox(); }

void MainWidget::onChangeLanguage(int index) {
    currentLanguageIndex_ = index;
    const QString abbreviation = MultiLanguageTool::getLanguageAbbreviationFromIndex(index);
    MultiLanguageTool::setLanguageIni(abbreviation);
    // Loads into the translator given through setTranslator; a failed load is ignored and the
    // widgets are retranslated anyway.
    if (translator_) (void)translator_->load(QStringLiteral(":/main_widget_%1.qm").arg(abbreviation));
    ui_->retranslateUi(this);
    certificateModel_->retranslate();
    setCertificateTableWidget();
}

void MainWidget::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // Restores the combo selection to currentLanguageIndex_ and stops there, so the base
        // handler never sees LanguageChange.
        ui_->languagesComboBox->setCurrentIndex(currentLanguageIndex_);
        return;
    }
    QWidget::changeEvent(event);
}

void MainWidget::customEvent(QEvent* event) {
    // A plug or unplug rebuilds the whole key list, which also reselects a key and refreshes the
    // table.
    if (event->type() == TokenManager::KeyListChanged) {
        qDebug("收到信息 token发生插拔事件,开始读取token列表 ");
        setKeyComboBox();
    } else if (event->type() == TokenManager::CertListChanged) {
        const unsigned slot = tokenManager_->keyOf(currentComboInfo_).slot;
        // A certificate change rebuilds the table only when it happened on the slot of the key now
        // chosen.
        if (static_cast<unsigned>(tokenManager_->getCertChangeSlotID()) == slot) {
            qDebug("收到信息 证书改变，更新证书列表 ");
            resetCertificateButtons();
            updateButtons();
            setCertificateTableWidget();
        }
    }
    // Every custom event, handled or not, also goes on to the base class.
    QWidget::customEvent(event);
}
