// The banking-client prompts, the settings file "inifile.ini" with its writer lock across
// processes, the script launcher and the key-settings dialog.
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <memory>

#include "dialogtestutil.h"
#include "downclientdialog.h"
#include "inifilesettings.h"
#include "openwebdialog.h"
#include "scriptlauncher.h"
#include "setupukeydialog.h"

namespace {

const char* kPersonal = "1234560000000001";   // seventh character '0'
const char* kCorporate = "1234568000000001";  // seventh character '8'

// Builds the path of the lock helper program from KAVRA_BUILD_BIN. The helper runs as a separate
// process, so the lock and the settings file are checked across processes and not only inside this
// test process.
QString HelperPath() {
    return QString::fromLocal8Bit(qgetenv("KAVRA_BUILD_BIN")) + QStringLiteral("/inifile_lock_helper");
}

// Starts a fresh helper process to read the stored value of key and returns what the helper
// prints. The tests compare an unset key with an empty QString. If the helper does not finish
// within 20 s, a marker text comes back, and any comparison against it fails.
QString HelperRead(const char* key) {
    QProcess p;
    p.start(HelperPath(), {QStringLiteral("read"), QString::fromLatin1(key)});
    if (!p.waitForFinished(20000)) return QStringLiteral("<helper failed>");
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Clicks the push button of that objectName and waits for the dialog to close; the
// dialog's result, or -1 when it stayed open.
int ClickToClose(QDialog& dialog, const char* button) {
    QTest::mouseClick(dialog.findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    // qWaitFor keeps processing events while it waits, so a dialog that closes through a queued
    // step still counts as closed. If the dialog is still visible when the wait runs out, -1 is
    // returned in place of a result.
    if (!QTest::qWaitFor([&dialog] { return !dialog.isVisible(); })) return -1;
    return dialog.result();
}

// Another process holding the writer lock until release() or destruction.
class LockHolder {
public:
    // Starts the helper in "hold" mode and waits up to 20 s for its first output. ok_ becomes true
    // only when that output begins with "locked", so tests check ok() before they rely on another
    // process holding the lock.
    LockHolder() {
        p_.start(HelperPath(), {QStringLiteral("hold")});
        ok_ = p_.waitForReadyRead(20000) && p_.readAllStandardOutput().startsWith("locked");
    }
    ~LockHolder() { release(); }
    bool ok() const { return ok_; }
    // Closing the helper's input and waiting for it to exit is what the tests treat as the lock
    // being free again. The NotRunning check lets release() run twice, so the destructor does
    // nothing after an explicit release.
    void release() {
        if (p_.state() == QProcess::NotRunning) return;
        p_.closeWriteChannel();
        p_.waitForFinished(20000);
    }

private:
    QProcess p_;
    bool ok_ = false;
};

}  // namespace

class ClientPromptsTest : public QObject {
    Q_OBJECT
public slots:
    // init registers this slot as the https URL handler. QDesktopServices::openUrl calls made by
    // the dialogs land in opened_ and start no browser.
    void openUrl(const QUrl& url) { opened_ << url; }

private slots:
    void init();
    void cleanup();

    void downloadMessages_data();
    void downloadMessages();
    void downloadAddresses();
    void downloadOpensTheAddressOfThisMachine();
    void neverUseIsRememberedAcrossProcesses();
    void neverUseWaitsWhileAnotherProcessHoldsTheLock();
    void promptsCloseThemselves();
    void openClientMessages();
    void openClientStartsTheScript_data();
    void openClientStartsTheScript();
    void openClientWhileLockHeldStartsNothing();
    void unwritableInstallDirectoryStillRemembers();
    void installDirectoryFileIsReadBack();
    void scriptLauncherRefusesUnsafeCommands_data();
    void scriptLauncherRefusesUnsafeCommands();
    void keySettings();

private:
    // Always ends with a slash, because callers append file names directly and KAVRA_INSTALL_DIR
    // is set to this same form.
    QString installDir() const { return QString::fromStdString(install_->path()) + QLatin1Char('/'); }
    // Writes openClient.sh into the install directory. The script appends its first argument to a
    // file named "started" next to itself, so a test can see whether the launcher ran it and with
    // which argument. The launcher runs it through bash, so no execute permission is set.
    void writeClientScript() {
        QFile f(installDir() + QStringLiteral("openClient.sh"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("echo \"$1\" >> \"$(dirname \"$0\")/started\"\n");
    }
    // Returns what the script has written so far, trimmed. After one run this is exactly the
    // argument it got; before any run it is an empty string.
    QString started() {
        QFile f(installDir() + QStringLiteral("started"));
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QString();
    }

    // unwritableInstallDirectoryStillRemembers expects the user settings file to sit under this
    // object's config() path.
    std::unique_ptr<dialogtest::PrivateDirs> dirs_;
    std::unique_ptr<kavra::test::TempDir> install_;
    // Holds KAVRA_INSTALL_DIR as it was before init; cleanup puts it back.
    QByteArray oldInstall_;
    QList<QUrl> opened_;
};

// Each test gets new directories, so an inifile.ini or lock file from one test cannot reach the
// next. KAVRA_INSTALL_DIR is pointed at the new directory before any dialog is built.
void ClientPromptsTest::init() {
    dirs_ = std::make_unique<dialogtest::PrivateDirs>();
    install_ = std::make_unique<kavra::test::TempDir>("kavra-dlg-inst-");
    oldInstall_ = qgetenv("KAVRA_INSTALL_DIR");
    qputenv("KAVRA_INSTALL_DIR", installDir().toLocal8Bit());
    opened_.clear();
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
}

// The handler is unregistered before this object's state goes away. The environment is restored
// before the directories it pointed at are removed.
void ClientPromptsTest::cleanup() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    qputenv("KAVRA_INSTALL_DIR", oldInstall_);
    install_.reset();
    dirs_.reset();
}

void ClientPromptsTest::downloadMessages_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("message");
    const QString personal = QStringLiteral("推荐使用个人网银客户端，一键安装快速登录。");
    QTest::newRow("personal") << QString::fromLatin1(kPersonal) << personal;
    QTest::newRow("corporate") << QString::fromLatin1(kCorporate)
                               << QStringLiteral("为进一步提升您的操作体验，建议您使用奥贝银行公司网银客户端登陆网银。");
    // Kind '5' and a serial too short to have a seventh character both expect the personal
    // message. Only '8' in that place selects the corporate text.
    QTest::newRow("other kind") << QStringLiteral("1234565000000001") << personal;
    QTest::newRow("short serial") << QStringLiteral("123") << personal;
}

void ClientPromptsTest::downloadMessages() {
    QFETCH(QString, serial);
    QFETCH(QString, message);
    DownClientDialog dialog(serial.toStdString());
    QCOMPARE(dialog.message(), message);
    QCOMPARE(dialog.size(), QSize(408, 184));
    QCOMPARE(dialog.findChild<QPushButton*>(QStringLiteral("downloadPushButton"))->text(), QStringLiteral("下载客户端"));
    QCOMPARE(dialog.findChild<QPushButton*>(QStringLiteral("nextTimePushButton"))->text(), QStringLiteral("下次再说"));
    QCOMPARE(dialog.findChild<QPushButton*>(QStringLiteral("neverUsePushButton"))->text(), QStringLiteral("永不使用"));
}

// Four machine names times two kinds give eight addresses. The set must end with 8 entries, so any
// duplicate address fails the count.
void ClientPromptsTest::downloadAddresses() {
    QSet<QString> all;
    for (const char* machine : {"x86_64", "aarch64", "loongarch64", "mips64"}) {
        for (char kind : {'0', '8'}) {
            const QUrl url = DownClientDialog::downloadAddress(QString::fromLatin1(machine), kind);
            QVERIFY2(url.isValid() && url.scheme() == QLatin1String("https"), machine);
            all.insert(url.toString());
        }
    }
    QCOMPARE(all.size(), 8);
    const QUrl corporateArm = DownClientDialog::downloadAddress(QStringLiteral("aarch64"), '8');
    QVERIFY(corporateArm.toString().contains(QLatin1String("corporate")));
    QVERIFY(corporateArm.toString().contains(QLatin1String("arm64")));
    // An unknown machine type, or a kind other than '0' or '8', yields an empty URL. No default
    // address is used.
    QVERIFY(DownClientDialog::downloadAddress(QStringLiteral("riscv64"), '0').isEmpty());
    QVERIFY(DownClientDialog::downloadAddress(QStringLiteral("x86_64"), '5').isEmpty());
    // Each address is a setting of its own.
    qputenv("KAVRA_CLIENT_URL_CORPORATE_AARCH64", "https://bank.test/corp-arm");
    // The variable name combines the kind and the machine type, and it overrides the built-in
    // address. It is unset straight away so that later checks see the built-in value.
    QCOMPARE(DownClientDialog::downloadAddress(QStringLiteral("aarch64"), '8'), QUrl(QStringLiteral("https://bank.test/corp-arm")));
    qunsetenv("KAVRA_CLIENT_URL_CORPORATE_AARCH64");
}

void ClientPromptsTest::downloadOpensTheAddressOfThisMachine() {
    DownClientDialog dialog(kCorporate);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(ClickToClose(dialog, "downloadPushButton"), int(QDialog::Accepted));
    // On a machine type with no address, Download opens nothing but still accepts the dialog.
    // Otherwise exactly one URL, the corporate one for this machine, is opened.
    const QUrl expected = DownClientDialog::downloadAddress(DownClientDialog::machineType(), '8');
    if (expected.isEmpty()) {
        QVERIFY(opened_.isEmpty());
    } else {
        QCOMPARE(opened_, QList<QUrl>{expected});
    }
    // Another customer kind opens nothing and still closes the prompt.
    opened_.clear();
    // setMsg switches the serial on the same dialog object, so the prompt can be reused with
    // another customer kind.
    dialog.setMsg("1234565000000001");
    dialog.show();
    QVERIFY(ClickToClose(dialog, "downloadPushButton") != -1);
    QVERIFY(opened_.isEmpty());
}

void ClientPromptsTest::neverUseIsRememberedAcrossProcesses() {
    DownClientDialog dialog(kPersonal);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(ClickToClose(dialog, "neverUsePushButton"), int(QDialog::Accepted));
    // Reading through the helper, a separate process, proves the value reached disk. It was not
    // merely held in this process's memory.
    QCOMPARE(HelperRead(IniFileSettings::kDownClientKey), QStringLiteral("N"));
    QVERIFY(QFile::exists(installDir() + QStringLiteral("inifile.ini")));
    QVERIFY(QFile::exists(IniFileSettings::lockFilePath()));
}

void ClientPromptsTest::neverUseWaitsWhileAnotherProcessHoldsTheLock() {
    qputenv("KAVRA_DIALOG_TIME_SCALE", "1");  // the prompt must not close itself meanwhile
    DownClientDialog dialog(kPersonal);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* never = dialog.findChild<QPushButton*>(QStringLiteral("neverUsePushButton"));
    {
        // While another process holds the lock, Never Use must neither close the prompt nor write
        // anything. The key stays unset, and inifile.ini is not even created.
        LockHolder holder;
        QVERIFY(holder.ok());
        QTest::mouseClick(never, Qt::LeftButton);
        QVERIFY(dialog.isVisible());
        QCOMPARE(HelperRead(IniFileSettings::kDownClientKey), QString());
        QVERIFY(!QFile::exists(installDir() + QStringLiteral("inifile.ini")));
    }
    // The holder has gone out of scope, so the lock is free and a second click now stores "N". The
    // time scale is set back to 0.02, as the other tests use, so the prompt's closing steps finish
    // quickly.
    QTest::mouseClick(never, Qt::LeftButton);
    qputenv("KAVRA_DIALOG_TIME_SCALE", "0.02");
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(HelperRead(IniFileSettings::kDownClientKey), QStringLiteral("N"));
}

void ClientPromptsTest::promptsCloseThemselves() {
    // The client script is present, so a script wrongly started by a timed-out prompt would show
    // up in started().
    writeClientScript();
    DownClientDialog down(kPersonal);
    OpenWebDialog open(kCorporate);
    for (CustomBaseDialog* d : {static_cast<CustomBaseDialog*>(&down), static_cast<CustomBaseDialog*>(&open)}) {
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d));
        // With no click at all, each prompt closes itself within 5 s and ends as Rejected.
        QTRY_VERIFY_WITH_TIMEOUT(!d->isVisible(), 5000);
        QCOMPARE(d->result(), int(QDialog::Rejected));
        // Shown again (the prompts are reused), it closes itself again.
        d->show();
        QTRY_VERIFY_WITH_TIMEOUT(!d->isVisible(), 5000);
    }
    // The short wait gives any wrongly launched script time to write before the test checks that
    // nothing was started, opened or stored.
    QTest::qWait(100);
    QCOMPARE(started(), QString());
    QVERIFY(opened_.isEmpty());
    QCOMPARE(IniFileSettings::readValue(QString::fromLatin1(IniFileSettings::kOpenClientKey)), QString());
}

void ClientPromptsTest::openClientMessages() {
    OpenWebDialog personal(kPersonal);
    QCOMPARE(personal.message(), QStringLiteral("系统检测到您已安装奥贝银行个人网银客户端，请问是否打开客户端登录网银？"));
    OpenWebDialog corporate(kCorporate);
    QCOMPARE(corporate.message(), QStringLiteral("系统检测到您已安装奥贝银行公司网银客户端，请问是否打开客户端登录网银？"));
    QCOMPARE(corporate.size(), QSize(408, 184));
    QCOMPARE(corporate.findChild<QCheckBox*>(QStringLiteral("alwaysOpenCheckBox"))->text(), QStringLiteral("总是打开"));
    QCOMPARE(corporate.findChild<QPushButton*>(QStringLiteral("yesPushButton"))->text(), QStringLiteral("是"));
    QCOMPARE(corporate.findChild<QPushButton*>(QStringLiteral("noPushButton"))->text(), QStringLiteral("否"));
}

// Rows: corporate with "always" passes "8" to the script and stores "Y". Personal once passes "0"
// and stores nothing. Another kind starts no script yet still stores "Y", because storing follows
// the check box and not the kind.
void ClientPromptsTest::openClientStartsTheScript_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("always");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("stored");
    QTest::newRow("corporate, always") << QString::fromLatin1(kCorporate) << true << QStringLiteral("8")
                                       << QStringLiteral("Y");
    QTest::newRow("personal, once") << QString::fromLatin1(kPersonal) << false << QStringLiteral("0") << QString();
    QTest::newRow("other kind, always") << QStringLiteral("1234565000000001") << true << QString()
                                        << QStringLiteral("Y");
}

void ClientPromptsTest::openClientStartsTheScript() {
    QFETCH(QString, serial);
    QFETCH(bool, always);
    QFETCH(QString, argument);
    QFETCH(QString, stored);
    writeClientScript();
    OpenWebDialog dialog(serial.toStdString());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (always) QTest::mouseClick(dialog.findChild<QCheckBox*>(QStringLiteral("alwaysOpenCheckBox")), Qt::LeftButton);
    QCOMPARE(ClickToClose(dialog, "yesPushButton"), int(QDialog::Accepted));
    // An empty expected argument means the script must not run. The 200 ms wait gives a wrongly
    // started script time to write before started() is read.
    if (argument.isEmpty()) {
        QTest::qWait(200);
        QCOMPARE(started(), QString());
    } else {
        // The script runs in the background, so its output is polled until it appears.
        QTRY_COMPARE(started(), argument);
    }
    QCOMPARE(HelperRead(IniFileSettings::kOpenClientKey), stored);
}

void ClientPromptsTest::openClientWhileLockHeldStartsNothing() {
    qputenv("KAVRA_DIALOG_TIME_SCALE", "1");
    writeClientScript();
    OpenWebDialog dialog(kCorporate);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(dialog.findChild<QCheckBox*>(QStringLiteral("alwaysOpenCheckBox")), Qt::LeftButton);
    {
        LockHolder holder;
        QVERIFY(holder.ok());
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("yesPushButton")), Qt::LeftButton);
        QTest::qWait(200);
        QVERIFY(dialog.isVisible());
        QCOMPARE(started(), QString());
        QCOMPARE(HelperRead(IniFileSettings::kOpenClientKey), QString());
    }
    // After the lock is released, No closes the dialog as Rejected and still no script runs. The
    // earlier Yes was therefore dropped and not carried out late.
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("noPushButton")), Qt::LeftButton);
    qputenv("KAVRA_DIALOG_TIME_SCALE", "0.02");
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(started(), QString());
}

void ClientPromptsTest::unwritableInstallDirectoryStillRemembers() {
    // An installation directory this user cannot write (here: one that does not exist).
    qputenv("KAVRA_INSTALL_DIR", "/nonexistent/kavra-install/");
    // When the install directory cannot be written, the writable file falls back to the per-user
    // file under the private config directory.
    QVERIFY(IniFileSettings::writableFilePath() == IniFileSettings::userFilePath());
    QVERIFY(IniFileSettings::userFilePath().startsWith(QString::fromStdString(dirs_->config())));
    DownClientDialog dialog(kPersonal);
    dialog.show();
    QVERIFY(ClickToClose(dialog, "neverUsePushButton") != -1);
    QCOMPARE(HelperRead(IniFileSettings::kDownClientKey), QStringLiteral("N"));
    QVERIFY(QFile::exists(IniFileSettings::userFilePath()));
}

void ClientPromptsTest::installDirectoryFileIsReadBack() {
    QFile f(installDir() + QStringLiteral("inifile.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The file is written by hand with group [OpenClient] and key status, to check that readValue
    // reads the install directory's file and maps kOpenClientKey to that entry.
    f.write("[OpenClient]\nstatus=Y\n");
    f.close();
    QCOMPARE(IniFileSettings::readValue(QString::fromLatin1(IniFileSettings::kOpenClientKey)), QStringLiteral("Y"));
    QCOMPARE(IniFileSettings::readValue(QString::fromLatin1(IniFileSettings::kDownClientKey)), QString());
    // A second writer process sees the first one's value and adds its own.
    QProcess p;
    // The helper's "write" command prints "0" on success. Afterwards both keys are present, so a
    // write keeps the values already in the file and does not replace the whole file.
    p.start(HelperPath(), {QStringLiteral("write"), QString::fromLatin1(IniFileSettings::kDownClientKey), QStringLiteral("N")});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.readAllStandardOutput(), QByteArray("0"));
    QCOMPARE(IniFileSettings::readValue(QString::fromLatin1(IniFileSettings::kDownClientKey)), QStringLiteral("N"));
    QCOMPARE(IniFileSettings::readValue(QString::fromLatin1(IniFileSettings::kOpenClientKey)), QStringLiteral("Y"));
}

void ClientPromptsTest::scriptLauncherRefusesUnsafeCommands_data() {
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("accepted");
    // The argument must be "8", "0" or empty. "5" and anything carrying extra shell text are
    // refused. The directory rows pass "0", so their refusal comes from the directory: a
    // separator, a substitution, a space, a quote, or a relative path.
    QTest::newRow("plain") << QString() << QStringLiteral("8") << true;
    QTest::newRow("no argument") << QString() << QString() << true;
    QTest::newRow("other argument") << QString() << QStringLiteral("5") << false;
    QTest::newRow("argument with command") << QString() << QStringLiteral("0;id") << false;
    QTest::newRow("semicolon in dir") << QStringLiteral("/tmp/a;touch x/") << QStringLiteral("0") << false;
    QTest::newRow("substitution in dir") << QStringLiteral("/tmp/$(id)/") << QStringLiteral("0") << false;
    QTest::newRow("space in dir") << QStringLiteral("/tmp/a b/") << QStringLiteral("0") << false;
    QTest::newRow("quote in dir") << QStringLiteral("/tmp/a'b/") << QStringLiteral("0") << false;
    QTest::newRow("relative dir") << QStringLiteral("bin/") << QStringLiteral("0") << false;
}

void ClientPromptsTest::scriptLauncherRefusesUnsafeCommands() {
    QFETCH(QString, dir);
    QFETCH(QString, argument);
    QFETCH(bool, accepted);
    writeClientScript();
    // An empty dir keeps the test's own install directory, which cleanup restores in any case.
    if (!dir.isEmpty()) qputenv("KAVRA_INSTALL_DIR", dir.toLocal8Bit());
    const std::string cmd = ScriptLauncher::commandLine("openClient.sh", argument.toStdString());
    QCOMPARE(!cmd.empty(), accepted);
    // A refused command gives an empty commandLine and a false from startInstalledScript. Both
    // checks must agree with the row.
    QCOMPARE(ScriptLauncher::startInstalledScript("openClient.sh", argument.toStdString()), accepted);
    if (accepted) {
        // Accepted commands have the form "bash <dir>openClient.sh[ arg] > /dev/null 2>&1 &". For
        // example, argument "8" gives "bash /tmp/x/openClient.sh 8 > /dev/null 2>&1 &", which runs
        // in the background with all output discarded.
        const std::string expected = "bash " + installDir().toStdString() + "openClient.sh" +
                                     (argument.isEmpty() ? "" : " " + argument.toStdString()) +
                                     " > /dev/null 2>&1 &";
        QCOMPARE(QString::fromStdString(cmd), QString::fromStdString(expected));
        if (!argument.isEmpty()) QTRY_COMPARE(started(), argument);
    }
}

void ClientPromptsTest::keySettings() {
    for (bool ask : {true, false}) {
        SetUpUKeyDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("设置选项"));
        auto* no = dialog.findChild<QRadioButton*>(QStringLiteral("NoCacheradioButton"));
        auto* yes = dialog.findChild<QRadioButton*>(QStringLiteral("CacheradioButton"));
        QCOMPARE(no->text(), QStringLiteral("是，每次交易签名时都验证"));
        QCOMPARE(yes->text(), QStringLiteral("否，无需每次交易时都验证"));
        QCOMPARE(no->focusPolicy(), Qt::NoFocus);
        QCOMPARE(yes->focusPolicy(), Qt::NoFocus);
        // SetPINCacheFlag(true) checks NoCacheradioButton, the "verify every time" choice, and
        // false checks CacheradioButton.
        dialog.SetPINCacheFlag(ask);
        QCOMPARE(no->isChecked(), ask);
        QCOMPARE(yes->isChecked(), !ask);
        dialogtest::WhenModal(QStringLiteral("SetUpUKeyDialog"), [ask](QWidget* w) {
            // Switch the choice with the mouse, then save.
            auto* other = w->findChild<QRadioButton*>(ask ? QStringLiteral("CacheradioButton")
                                                          : QStringLiteral("NoCacheradioButton"));
            // The radio button is clicked near its left edge, at half its height, rather than at
            // the centre.
            QTest::mouseClick(other, Qt::LeftButton, Qt::NoModifier, QPoint(5, other->height() / 2));
            QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("SavePushButton")), Qt::LeftButton);
        });
        QCOMPARE(dialog.doModalAndExec(), int(QDialog::Accepted));
        // Tracing both rounds: starting from true, the callback switches to CacheradioButton and
        // cacheValue becomes 0; starting from false, it switches to NoCacheradioButton and
        // cacheValue becomes 1.
        QCOMPARE(dialog.cacheValue(), ask ? 0u : 1u);
    }
    // The close button, labelled "取消", rejects the dialog without saving.
    SetUpUKeyDialog dialog;
    dialogtest::WhenModal(QStringLiteral("SetUpUKeyDialog"), [](QWidget* w) {
        QCOMPARE(w->findChild<QPushButton*>(QStringLiteral("ClosePushButton"))->text(), QStringLiteral("取消"));
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("ClosePushButton")), Qt::LeftButton);
    });
    QCOMPARE(dialog.doModalAndExec(), int(QDialog::Rejected));
}

QTEST_MAIN(ClientPromptsTest)
#include "clientprompts_test.moc"
