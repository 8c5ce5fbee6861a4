#include "checksignainfodialog.h"

#include <QFile>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QTextEdit>
#include <QTextStream>
#include <QVBoxLayout>

#include "requester.h"
#include "kavra/settings.h"

namespace {
constexpr int kWarnBoxMaxHeight = 100;
// What the requester line takes from the warning box when shown (its height and spacing).
constexpr int kRequesterRowHeight = 24;
}

CheckSignaInfoDialog::CheckSignaInfoDialog(QWidget* parent)
    : KeyButtonDialog(kavra::dialogs::KeyButtonPoll::Shape::Signature, parent) {
    setObjectName(QStringLiteral("CheckSignaInfoDialog"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QStringLiteral("确认信息"));
    setFixedSize(320, 280);
    setStyleSheet(QStringLiteral("#CheckSignaInfoDialog{background-color:white;}"));

    auto* movieLabel = new QLabel(this);
    movieLabel->setObjectName(QStringLiteral("movieLabel"));
    movieLabel->setFixedSize(80, 60);
    movieLabel->setAlignment(Qt::AlignCenter);
    movie_ = new QMovie(QStringLiteral(":/resources/PlayAviCN.gif"), QByteArray(), this);
    if (movie_->isValid()) {
        movie_->setScaledSize(QSize(80, 60));  // the animation is 4:3
        movieLabel->setMovie(movie_);
        movie_->start();
    }

    const QFont font(QStringLiteral("Microsoft YaHei"), 10);
    auto* tips = new QLabel(QStringLiteral("温馨提示 :"), this);
    tips->setObjectName(QStringLiteral("tipsLabel"));
    tips->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10, QFont::Bold));

    warn_ = new QTextEdit(this);
    warn_->setObjectName(QStringLiteral("warnInfoTextEdit"));
    warn_->setReadOnly(true);
    warn_->setFont(font);
    warn_->setFocusPolicy(Qt::NoFocus);
    warn_->setStyleSheet(QStringLiteral("QTextEdit{border:1px solid #dcdcdc;color:#c0392b;}"));

    auto* okTip = new QLabel(QStringLiteral("确认请按\"OK\"键"), this);
    okTip->setObjectName(QStringLiteral("okTipLabel"));
    okTip->setFont(font);
    auto* cancelTip = new QLabel(QStringLiteral("取消请按\"C\"键"), this);
    cancelTip->setObjectName(QStringLiteral("cancelTipLabel"));
    cancelTip->setFont(font);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);
    layout->addWidget(movieLabel, 0, Qt::AlignHCenter);
    layout->addWidget(tips);
    layout->addWidget(warn_);
    layout->addWidget(okTip);
    layout->addWidget(cancelTip);
    // The program the signature is for (only when the daemon named one).
    requester_ = kavra::dialogs::MakeRequesterLabel(this, 320 - 32);
    layout->addWidget(requester_);
    layout->addStretch(1);


    dealWarnInfo();
}

CheckSignaInfoDialog::~CheckSignaInfoDialog() {
    stopPolling();
    movie_->stop();
}

void CheckSignaInfoDialog::initParam(uint32_t handle, void* callback, bool option, uint32_t extra,
                                     uint32_t waitCode, _S_KAVRA_PINPADDATA* /*data*/) {
    startPolling(handle, callback, option, extra, waitCode);
}

QString CheckSignaInfoDialog::readWarnInfoFromIni() {
    QFile file(QString::fromStdString(kavra::InstallPath(".ORBACfg_CRV.ini")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QTextStream in(&file);
    in.setCodec("UTF-8");
    QString text = in.readAll();
    // The file starts with its section header and key; the value is the rest.
    const int prefix = QStringLiteral("[%1]\n%2=").arg(QStringLiteral("TIPS"), QStringLiteral("WarningMsg")).size();
    text = text.mid(prefix);
    if (text.size() > kWarnTextMax) text.truncate(kWarnTextMax);
    return text;
}

void CheckSignaInfoDialog::dealWarnInfo() {
    warn_->setPlainText(readWarnInfoFromIni());
    // The box spans the dialog's width inside its margins; measure the text at that width.
    warn_->document()->setTextWidth(width() - 32 - 2 * warn_->frameWidth());
    const int docHeight = static_cast<int>(warn_->document()->size().height()) + 2 * warn_->frameWidth() + 4;
    // The fixed height holds everything: the requester line takes its room from the box.
    const int maxHeight = kWarnBoxMaxHeight - (requester_ && !requester_->isHidden() ? kRequesterRowHeight : 0);
    warn_->setFixedHeight(qBound(24, docHeight, maxHeight));
}

void CheckSignaInfoDialog::keyPressEvent(QKeyEvent* event) {
    event->accept();  // neither Escape nor Return ends this dialog: only the key's buttons do
}

void CheckSignaInfoDialog::dealCallBack(uint32_t result) {
    movie_->stop();
    finish(result);
}
