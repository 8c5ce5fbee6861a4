/*
 * Offers two radio buttons for whether the PIN is asked at every signature and records the choice
 * only when "确认" is pressed. SetPINCacheFlag can preset the buttons and setDisableTab freezes
 * them; after the dialog closes the caller reads cacheValue(), which keeps its previous value when
 * the dialog is cancelled.
 */
#include "setupukeydialog.h"

#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

SetUpUKeyDialog::SetUpUKeyDialog(QWidget* parent) : CustomBaseDialog(parent) {
    setObjectName(QStringLiteral("SetUpUKeyDialog"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QStringLiteral("设置选项"));
    setFixedSize(360, 200);
    const QFont font(QStringLiteral("Microsoft YaHei"), 10);
    setFont(font);

    auto* group = new QGroupBox(QStringLiteral("每次签名都需要输入Ukey密码"), this);
    group->setObjectName(QStringLiteral("pinCacheGroupBox"));
    noCache_ = new QRadioButton(QStringLiteral("是，每次交易签名时都验证"), group);
    noCache_->setObjectName(QStringLiteral("NoCacheradioButton"));
    cache_ = new QRadioButton(QStringLiteral("否，无需每次交易时都验证"), group);
    cache_->setObjectName(QStringLiteral("CacheradioButton"));
    // Neither radio button takes the keyboard focus, so they change only by mouse or through
    // SetPINCacheFlag.
    for (QRadioButton* r : {noCache_, cache_}) r->setFocusPolicy(Qt::NoFocus);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(noCache_);
    groupLayout->addWidget(cache_);

    auto* save = new QPushButton(QStringLiteral("确认"), this);
    save->setObjectName(QStringLiteral("SavePushButton"));
    save->setDefault(true);
    auto* close = new QPushButton(QStringLiteral("取消"), this);
    close->setObjectName(QStringLiteral("ClosePushButton"));
    connect(save, &QPushButton::clicked, this, &SetUpUKeyDialog::onSaveAndClose);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->addWidget(group);
    layout->addStretch(1);
    layout->addLayout(buttons);

    // The default selection matches the initial cacheValue_ of 1, asking at every signature.
    SetPINCacheFlag(true);
}

SetUpUKeyDialog::~SetUpUKeyDialog() = default;

void SetUpUKeyDialog::SetPINCacheFlag(bool askEverySignature) {
    // Setting both keeps exactly one checked whichever value is passed.
    noCache_->setChecked(askEverySignature);
    cache_->setChecked(!askEverySignature);
}

void SetUpUKeyDialog::setDisableTab() {
    noCache_->setEnabled(false);
    cache_->setEnabled(false);
}

void SetUpUKeyDialog::onSaveAndClose() {
    // 1 when "是" is checked, otherwise 0; "取消" goes to reject() and never reaches this slot.
    cacheValue_ = noCache_->isChecked() ? 1u : 0u;
    accept();
}
