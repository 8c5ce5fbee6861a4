/*
 * Starts the key manager. It first registers the resources and installs a translator, then
 * prepares the per-user runtime directory and takes a lock file there. Only after that does it
 * build the main window, centre it and enter the event loop. If the directory or the lock fails,
 * it prints a reason to stderr and returns -1. A lock held by another process also shows the
 * single-instance notice.
 */
#include "startup.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include <kavra/settings.h>
#include <kavra/user_dirs.h>

#include <cstdio>

#include "mainwidget.h"
#include "multilanguagetool.h"

namespace keystead {

QString lockFilePath() {
    return QString::asprintf("%s/Keystead_%s", kavra::UserRuntimeDir().c_str(), "ORBA_XJ");
}

void showSingleInstanceNotice() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("当前应用程序只能启动一个!"),
                    QMessageBox::Ok, nullptr,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
    box.setObjectName(QString::fromLatin1(kSingleInstanceBoxName));
    // The button text is set directly, not through tr, so it reads the same in every language.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确 定"));
    box.exec();
}

int run(QApplication& app) {
    // This must come before setTranslator, because the .qm file is loaded from ":/".
    keysteadInitResources();
    auto* translator = new QTranslator(&app);
    setTranslator(&app, translator);

    // The lock is the user's own: another user's Keystead never blocks this one.
    if (const std::string problem = kavra::PrepareUserRuntimeDir(); !problem.empty()) {
        std::fprintf(stderr, "Keystead: not started: %s\n", problem.c_str());
        return -1;
    }
    QLockFile lock(lockFilePath());
    // A timeout of 0 returns at once instead of waiting. LockFailedError means another process
    // holds the lock. Any other error is only reported, without the notice.
    if (!lock.tryLock(0)) {
        if (lock.error() != QLockFile::LockFailedError) {
            std::fprintf(stderr, "Keystead: not started: cannot take the lock file %s\n",
                         qPrintable(lockFilePath()));
            return -1;
        }
        qint64 pid = 0;
        QString host, appName;
        // The holder's pid is read only for the message.
        lock.getLockInfo(&pid, &host, &appName);
        std::fprintf(stderr, "Keystead: not started: another instance runs (process %lld holds %s)\n",
                     static_cast<long long>(pid), qPrintable(lockFilePath()));
        showSingleInstanceNotice();
        return -1;
    }
    // The lock lives on the stack until run returns, so it stays held for the whole app.exec().
    MainWidget widget;
    widget.setTranslator(translator);
    const QRect desktop = QApplication::desktop()->geometry();
    // Centres the window, for example a 1920-wide desktop and a 623-wide window give x = (1920 -
    // 623) / 2 = 648.
    widget.move((desktop.width() - widget.width()) / 2, (desktop.height() - widget.height()) / 2);
    widget.show();
    return app.exec();
}

}  // namespace keystead

void keysteadInitResources() {
    // A static local initialised by a lambda runs Q_INIT_RESOURCE only on the first call; later
    // calls do nothing.
    static const bool registered = [] {
        Q_INIT_RESOURCE(keystead);
        return true;
    }();
    (void)registered;
}

void setTranslator(QApplication* application, QTranslator* translator) {
    QString abbreviation = MultiLanguageTool::getLanguageIni();
    // An empty stored value means no language was chosen yet, so the system's is used and saved
    // for the next start.
    if (abbreviation.isEmpty()) {
        abbreviation = MultiLanguageTool::getSystemLanguageAbbreviation();
        MultiLanguageTool::setLanguageIni(abbreviation);
    }
    // A language without a translation keeps the texts as written.
    (void)translator->load(QStringLiteral(":/main_widget_%1.qm").arg(abbreviation));
    application->installTranslator(translator);
}
