// The key manager's process frame: one instance at a time, and an end together with the
// process that started it. The process cases run the built Keystead under the test's X
// display with the test's runtime and installation directories.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "keystead_test_env.h"
#include "multilanguagetool.h"
#include "parentdaemon.h"
#include "startup.h"

using namespace keystead::test;
using Clock = std::chrono::steady_clock;

namespace {

bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display && *display && QGuiApplication::platformName() == QStringLiteral("xcb");
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// The process id a QLockFile wrote on its first line, once the file is there.
pid_t waitForLockOwner(const QString& path, int timeoutMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const pid_t pid = file.readLine().trimmed().toInt();
            if (pid > 0) return pid;
        }
        QTest::qWait(50);
    }
    return 0;
}

int xdotool(const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(20000);
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return p.exitCode();
}

TEST(StartupTest, LockFileIsTheUsersOwn) {
    kavra::test::TempDir dir;
    setenv("KAVRA_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(keystead::lockFilePath(), QString::fromStdString(dir.path()) + QStringLiteral("/Keystead_ORBA_XJ"));
    unsetenv("KAVRA_RUNTIME_DIR");
    // Without one, the lock is the user's own (here in the session's runtime directory),
    // never a file in /tmp that another user's Keystead could hold.
    kavra::test::TempDir session;
    ::chmod(session.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", session.path().c_str(), 1);
    EXPECT_EQ(keystead::lockFilePath(), QString::fromStdString(session.path()) + QStringLiteral("/Keystead_ORBA_XJ"));
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_NE(keystead::lockFilePath(), QStringLiteral("/tmp/Keystead_ORBA_XJ"));
}

// A fresh system: the first start stores the system's language and installs its translation.
TEST(StartupTest, FirstStartStoresTheLanguage) {
    kavra::test::TempDir install;
    setenv("KAVRA_INSTALL_DIR", install.path().c_str(), 1);
    QTranslator translator;
    setTranslator(qApp, &translator);
    QSettings stored(QString::fromStdString(install.path() + "/.ORBAKeysteadLanguage.ini"), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("Language/Current")).toString(), QStringLiteral("zh_CN"));
    EXPECT_EQ(QCoreApplication::translate("MainWidget", "管理工具版本 9.0.2"), QStringLiteral("管理工具版本 9.0.5-32"));
    QApplication::removeTranslator(&translator);
    unsetenv("KAVRA_INSTALL_DIR");
}

// An installation directory this user cannot write: the choice goes to the user's own
// settings, where it is read back (by the pinpad dialogs as well).
TEST(StartupTest, LanguageIsStoredPerUserWhenTheInstallationIsNotWritable) {
    kavra::test::TempDir install;
    kavra::test::TempDir config;
    // A directory in the file's place cannot be written by anyone, root included.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(install.path() + "/.ORBAKeysteadLanguage.ini")));
    setenv("KAVRA_INSTALL_DIR", install.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    QTranslator translator;
    setTranslator(qApp, &translator);
    const QString userFile = QString::fromStdString(config.path() + "/com.crv.orba/.ORBAKeysteadLanguage.ini");
    ASSERT_TRUE(QFile::exists(userFile));
    EXPECT_EQ(QSettings(userFile, QSettings::IniFormat).value(QStringLiteral("Language/Current")).toString(),
              QStringLiteral("zh_CN"));
    EXPECT_EQ(MultiLanguageTool::getLanguageIni(), QStringLiteral("zh_CN"));
    QApplication::removeTranslator(&translator);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("KAVRA_INSTALL_DIR");
}

TEST(StartupTest, SecondStartNoticeText) {
    bool seen = false;
    answerModal(QString::fromLatin1(keystead::kSingleInstanceBoxName), [&](QWidget* box) {
        seen = true;
        auto* message = static_cast<QMessageBox*>(box);
        EXPECT_EQ(message->text(), QStringLiteral("当前应用程序只能启动一个!"));
        EXPECT_EQ(message->windowTitle(), QStringLiteral("提示"));
        EXPECT_EQ(message->icon(), QMessageBox::Information);
        EXPECT_TRUE(message->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        clickButtonWithText(box, QStringLiteral("确 定"));
    });
    keystead::showSingleInstanceNotice();
    EXPECT_TRUE(seen);
}

TEST(StartupTest, ParentDaemonStopsWhenDestroyed) {
    // The parent (this test's runner) stays; the watch thread ends with the object.
    const auto start = Clock::now();
    { ParentDaemon daemon; QTest::qWait(50); }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

class KeysteadProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hasDisplay()) GTEST_SKIP() << "needs an X display (run under Xvfb)";
        env = std::make_unique<KeysteadEnv>();
        env->addKey("ORBA0100", "Process");
    }
    QString keystead() const { return QString::fromStdString(buildBin() + "/Keystead"); }
    QString launcher() const { return QString::fromStdString(buildBin() + "/openKeystead.sh"); }
    QString lockPath() const { return QString::fromStdString(env->sim().runtimeDir() + "/Keystead_ORBA_XJ"); }

    std::unique_ptr<KeysteadEnv> env;
};

TEST_F(KeysteadProcessTest, SecondStartIsRefusedWithMinusOne) {
    QProcess first;
    first.setProcessEnvironment(env->processEnvironment());
    first.start(keystead(), QStringList());
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_EQ(waitForLockOwner(lockPath()), first.processId());

    QProcess second;
    second.setProcessEnvironment(env->processEnvironment());
    second.start(keystead(), QStringList());
    ASSERT_TRUE(second.waitForStarted());
    // The notice of the second process: find its window and press Return on it.
    QString window;
    ASSERT_EQ(xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--pid"),
                       QString::number(second.processId()), QStringLiteral("--name"), QStringLiteral("提示")},
                      &window),
              0);
    window = window.section(QLatin1Char('\n'), 0, 0);
    ASSERT_FALSE(window.isEmpty());
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (second.state() != QProcess::NotRunning && Clock::now() < end) {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Return")});
        second.waitForFinished(500);
    }
    ASSERT_EQ(second.state(), QProcess::NotRunning);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 255);  // -1
    // The first instance stays.
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

TEST_F(KeysteadProcessTest, EndsWithTheLauncher) {
    QProcess script;
    script.setProcessEnvironment(env->processEnvironment());
    script.start(launcher(), QStringList());
    ASSERT_TRUE(script.waitForStarted());
    const pid_t keysteadPid = waitForLockOwner(lockPath());
    ASSERT_GT(keysteadPid, 0);
    ASSERT_NE(keysteadPid, script.processId());
    QTest::qWait(300);
    ASSERT_TRUE(alive(keysteadPid));

    // The launcher goes away without a chance to clean up.
    script.kill();
    script.waitForFinished();
    const auto killed = Clock::now();
    // The watch checks every 500 ms; a sanitizer build on a loaded machine takes seconds
    // more to end the process, so the bound is long and the time is recorded, not judged.
    while (alive(keysteadPid) && Clock::now() - killed < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    EXPECT_FALSE(alive(keysteadPid)) << "Keystead still runs " << took.count() << " ms after its launcher";
    RecordProperty("keystead_end_ms", static_cast<int>(took.count()));
    if (alive(keysteadPid)) kill(keysteadPid, SIGKILL);
}

}  // namespace
