// Renders the confirmation, result, progress, signature-information, client-prompt and
// key-settings dialogs into PNG files: pinpad_confirm_screenshots <directory>.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QPainter>
#include <QPixmap>
#include <QTextStream>

#include <cstdio>

#include "checksignainfodialog.h"
#include "confirmdialog.h"
#include "doingoperaiondialog.h"
#include "downclientdialog.h"
#include "kavra/settings.h"
#include "openwebdialog.h"
#include "requester.h"
#include "setupukeydialog.h"
#include "successdialog.h"

namespace {

// Shows the window, then repaints between two rounds of event processing so layout and painting
// are done before grab(). It prints one line per file and hides the window again so the next
// dialog is drawn alone. It returns false when the PNG cannot be written.
bool Save(QWidget& w, const QString& dir, const QString& name, const QColor& desktop = QColor(0x3a, 0x6e, 0xa5)) {
    w.show();
    QApplication::processEvents();
    w.repaint();
    QApplication::processEvents();
    // Translucent windows are drawn over a plain desktop colour, as a user would see them.
    QPixmap shot(w.size());
    shot.fill(desktop);
    QPainter p(&shot);
    p.drawPixmap(0, 0, w.grab());
    p.end();
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool ok = shot.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(path), w.width(), w.height());
    w.hide();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Exits with 2 when no output directory is given, and with 1 when any image failed to save.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    bool ok = true;

    // Each entry gets a fresh ConfirmDialog set to that type, so one look cannot carry over into
    // the next.
    const struct {
        ConfirmDialogSize::ConfirmType type;
        const char* name;
    } looks[] = {
        {ConfirmDialogSize::VerifyPin, "confirm_verify"},    {ConfirmDialogSize::SetPin, "confirm_set"},
        {ConfirmDialogSize::ChangePin, "confirm_change"},    {ConfirmDialogSize::ResetKey, "confirm_reset"},
        {ConfirmDialogSize::Transaction, "confirm_transaction"}, {ConfirmDialogSize::PressKey, "confirm_press_key"},
    };
    for (const auto& l : looks) {
        ConfirmDialog d;
        d.SetDialogType(l.type);
        ok &= Save(d, dir, QString::fromLatin1(l.name));
    }
    {
        // As the pinpad daemon shows it: naming the program that asks.
        Pinpad_SetRequester("请求程序：firefox-esr (进程 12345)");
        ConfirmDialog d;
        d.SetDialogType(ConfirmDialogSize::Transaction);
        ok &= Save(d, dir, QStringLiteral("confirm_requester"));
        // The requester is cleared again so that the dialogs rendered later do not show it.
        Pinpad_SetRequester(nullptr);
    }
    {
        SuccessDialog d;
        // One SuccessDialog is reused, first as a successful change with no text, then as a failed
        // verify with an error text.
        d.SetMsg(SucDialog::Change, true, {});
        ok &= Save(d, dir, QStringLiteral("result_success"));
        d.SetMsg(SucDialog::Verify, false, QStringLiteral("key密码错误，还有2次重试机会"));
        ok &= Save(d, dir, QStringLiteral("result_failure"));
    }
    {
        DoingOperaionDialog d;
        ok &= Save(d, dir, QStringLiteral("progress"));
    }
    {
        // The warning text comes from the installation directory's ".ORBACfg_CRV.ini"; show
        // a sample one (in a temporary installation directory that shares the images).
        const QByteArray install = qgetenv("KAVRA_INSTALL_DIR");
        QTemporaryDir sample;
        // The image directory of the real installation is linked into the temporary directory so
        // the dialog still finds its pictures.
        QFile::link(QString::fromStdString(kavra::InstallPath("PNG")), sample.filePath(QStringLiteral("PNG")));
        QFile ini(sample.filePath(QStringLiteral(".ORBACfg_CRV.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(QStringLiteral("[TIPS]\nWarningMsg=请核对UKey屏幕上显示的收款人账号和金额，确认无误后再按OK键。"
                                     "如有疑问，请按C键取消交易。").toUtf8());
        ini.close();
        // The path is given a trailing slash like the usual install path. The old value is
        // restored before the QTemporaryDir is deleted.
        qputenv("KAVRA_INSTALL_DIR", QFile::encodeName(sample.path() + QLatin1Char('/')));
        {
            CheckSignaInfoDialog d;
            ok &= Save(d, dir, QStringLiteral("confirm_signature_info"));
        }
        Pinpad_SetRequester("请求程序：firefox-esr (进程 12345)");
        CheckSignaInfoDialog d;
        ok &= Save(d, dir, QStringLiteral("confirm_signature_info_requester"));
        Pinpad_SetRequester(nullptr);
        qputenv("KAVRA_INSTALL_DIR", install);
    }
    {
        // The first serial has '0' in the seventh place and the second has '8', giving the
        // personal and corporate texts.
        DownClientDialog d("1234560000000001");
        ok &= Save(d, dir, QStringLiteral("client_download_personal"));
        d.setMsg("1234568000000001");
        ok &= Save(d, dir, QStringLiteral("client_download_corporate"));
    }
    {
        OpenWebDialog d("1234568000000001");
        ok &= Save(d, dir, QStringLiteral("client_open_corporate"));
    }
    {
        SetUpUKeyDialog d;
        ok &= Save(d, dir, QStringLiteral("key_settings"));
    }
    return ok ? 0 : 1;
}
