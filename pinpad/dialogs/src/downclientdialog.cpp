/*
 * Builds the download prompt on ClientPromptDialog, which receives the object names and
 * kDownClientCloseMs and provides msg_ and layout_. "下载客户端" opens the download address for this
 * machine's uname type and the stored customer kind, then accepts. "下次再说" rejects. "永不使用" writes
 * "N" under kDownClientKey and accepts unless the write hits a lock. setMsg stores the kind and
 * picks the message from it.
 */
#include "downclientdialog.h"

#include <sys/utsname.h>

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "clientpromptstyle.h"
#include "dialogtiming.h"
#include "inifilesettings.h"
#include "kavra/settings.h"

namespace {

// One address row: the machine name as uname reports it, the customer-kind character, the setting
// name looked up through kavra::Setting, and the fallback used when that setting is unset.
struct Address {
    const char* machine;
    char kind;
    const char* setting;   // overrides the default
    const char* fallback;
};

// The bank's client installation packages per customer kind and platform.
constexpr Address kAddresses[] = {
    {"x86_64", '0', "KAVRA_CLIENT_URL_PERSONAL_X86_64", "https://ebank.orba.com.cn/download/personal/amd64/"},
    {"aarch64", '0', "KAVRA_CLIENT_URL_PERSONAL_AARCH64", "https://ebank.orba.com.cn/download/personal/arm64/"},
    {"loongarch64", '0', "KAVRA_CLIENT_URL_PERSONAL_LOONGARCH64",
     "https://ebank.orba.com.cn/download/personal/loongarch64/"},
    {"mips64", '0', "KAVRA_CLIENT_URL_PERSONAL_MIPS64", "https://ebank.orba.com.cn/download/personal/mips64el/"},
    {"x86_64", '8', "KAVRA_CLIENT_URL_CORPORATE_X86_64", "https://ebank.orba.com.cn/download/corporate/amd64/"},
    {"aarch64", '8', "KAVRA_CLIENT_URL_CORPORATE_AARCH64", "https://ebank.orba.com.cn/download/corporate/arm64/"},
    {"loongarch64", '8', "KAVRA_CLIENT_URL_CORPORATE_LOONGARCH64",
     "https://ebank.orba.com.cn/download/corporate/loongarch64/"},
    {"mips64", '8', "KAVRA_CLIENT_URL_CORPORATE_MIPS64", "https://ebank.orba.com.cn/download/corporate/mips64el/"},
};

}  // namespace

DownClientDialog::DownClientDialog(const std::string& clientKind, QWidget* parent)
    : ClientPromptDialog(QStringLiteral("DownClientDialog"), QStringLiteral("downCloseBtn"), QStringLiteral("downMsgLabel"),
                         kavra::dialogs::kDownClientCloseMs, parent) {
    auto* download = new QPushButton(QStringLiteral("下载客户端"), this);
    download->setObjectName(QStringLiteral("downloadPushButton"));
    download->setStyleSheet(clientprompt::ButtonStyle("#00bfff"));
    auto* nextTime = new QPushButton(QStringLiteral("下次再说"), this);
    nextTime->setObjectName(QStringLiteral("nextTimePushButton"));
    nextTime->setStyleSheet(clientprompt::ButtonStyle("transparent"));
    auto* neverUse = new QPushButton(QStringLiteral("永不使用"), this);
    neverUse->setObjectName(QStringLiteral("neverUsePushButton"));
    neverUse->setStyleSheet(clientprompt::ButtonStyle("transparent"));
    for (QPushButton* b : {download, nextTime, neverUse}) {
        b->setFont(clientprompt::TextFont());
        b->setCursor(Qt::PointingHandCursor);
    }
    connect(download, &QPushButton::clicked, this, &DownClientDialog::onOpenWeb);
    connect(nextTime, &QPushButton::clicked, this, &QDialog::reject);
    connect(neverUse, &QPushButton::clicked, this, &DownClientDialog::onSetNeverUse);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // The stretch pushes the three buttons to the right edge.
    buttons->addStretch(1);
    buttons->addWidget(download);
    buttons->addWidget(nextTime);
    buttons->addWidget(neverUse);
    layout_->addLayout(buttons);

    // Runs last, so kind_ is set before any button can be clicked.
    setMsg(clientKind);
}

DownClientDialog::~DownClientDialog() = default;

void DownClientDialog::setMsg(const std::string& clientKind) {
    // kind_ keeps what KindOf returns; onOpenWeb uses it later to choose the address.
    kind_ = clientprompt::KindOf(clientKind);
    // Only '8' gets the corporate message; any other kind gets the personal one.
    msg_->setText(kind_ == '8' ? QStringLiteral("为进一步提升您的操作体验，建议您使用奥贝银行公司网银客户端登陆网银。")
                               : QStringLiteral("推荐使用个人网银客户端，一键安装快速登录。"));
}

QUrl DownClientDialog::downloadAddress(const QString& machine, char kind) {
    // The first row matching both machine and kind wins; for example, "aarch64" with '8' takes the
    // corporate arm64 row. An unlisted machine such as "i686" falls through to an empty URL.
    for (const Address& a : kAddresses) {
        if (a.kind == kind && machine == QLatin1String(a.machine))
            return QUrl(QString::fromStdString(kavra::Setting(a.setting, a.fallback)));
    }
    return {};
}

QString DownClientDialog::machineType() {
    struct utsname u {};
    // If uname fails, the machine type is empty, which matches no row.
    if (::uname(&u) != 0) return {};
    return QString::fromLatin1(u.machine);
}

void DownClientDialog::onOpenWeb() {
    const QUrl url = downloadAddress(machineType(), kind_);
    // When no address is found, no browser is opened, but the dialog is still accepted.
    if (url.isValid() && !url.isEmpty()) QDesktopServices::openUrl(url);
    accept();
}

void DownClientDialog::onSetNeverUse() {
    const auto r = IniFileSettings::writeValue(QString::fromLatin1(IniFileSettings::kDownClientKey), QStringLiteral("N"));
    // If the lock is held or unavailable, the dialog stays open so the user can try again; every
    // other write result accepts it.
    if (r == IniFileSettings::WriteResult::LockHeld || r == IniFileSettings::WriteResult::LockUnavailable) return;
    accept();
}
