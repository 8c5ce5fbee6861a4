// End to end: the key manager's window, the real pinpad daemon with the real dialogs
// library in its own process, and a virtual key. The daemon's dialogs are answered with
// real key events (xdotool) and the key's buttons through the service's admin interface;
// every outcome is checked afterwards through the PKCS#11 module from another process.
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "keystead_test_env.h"
#include "mainwidget.h"
#include "x_driver.h"

using namespace keystead::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kFactoryPin = "271828";
const std::string kNewPin = "Kq7m2x";

using daemontest::KeyInto;
using daemontest::Run;
using daemontest::TypeInto;
using daemontest::WindowsOf;

// One step on a daemon window: text to type and keys to press afterwards.
struct Step {
    std::string text;
    std::string keys = "Return";
};

// Answers the daemon's windows from a thread of its own while the window under test waits
// for its operation: the scripted steps into the first window (its fields one after the
// other), then, for every further
// window, the key's OK button when the key waits for it, else `pin` and Return (a PIN
// dialog takes the PIN; a result prompt ignores it and closes). A window that closed
// before it could be typed into (a prompt that closes itself) gets nothing: the keys
// would land in whatever window holds the focus then. A window answered with the PIN that
// stays open while nothing else happens lost its keys (they came before it could take
// them; a PIN dialog takes no short PIN): its field is cleared and it is answered again.
class DaemonAnswerer {
public:
    DaemonAnswerer(daemontest::DaemonProcess& daemon, kavra::test::KeySim& sim, uint32_t slot, std::vector<Step> steps,
                   std::string pin)
        : daemon_(daemon), sim_(sim), slot_(slot), steps_(std::move(steps)), pin_(std::move(pin)) {
        seen_ = WindowsOf(daemon_.pid());
        thread_ = std::thread([this] { run(); });
    }
    ~DaemonAnswerer() {
        stop_ = true;
        thread_.join();
    }
    int windowsAnswered() const { return answered_; }
    int buttonsPressed() const { return pressed_; }

private:
    // Nothing new for this long means the operation is stuck; a loaded machine takes
    // tens of seconds between two dialogs.
    static constexpr auto kStuckAfter = std::chrono::seconds(150);
    // A PIN check runs while its dialog is open: this long before a dialog is answered again.
    static constexpr auto kRetypeAfter = std::chrono::seconds(10);
    static constexpr int kRetypes = 2;

    void note(const std::string& what) {
        const auto s = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        trail_ << "  " << s << " ms: " << what << "\n";
    }
    static std::string describe(const std::string& window) {
        std::string geometry = Run("xdotool getwindowgeometry " + window + " 2>/dev/null");
        const auto at = geometry.find("Geometry: ");
        geometry = at == std::string::npos ? "gone" : geometry.substr(at + 10, geometry.find('\n', at) - at - 10);
        return "window " + window + " (" + geometry + ")";
    }

    void run() {
        bool first = true;
        auto idleSince = Clock::now();
        while (!stop_) {
            // The key may wait for its button with the daemon's confirmation shown.
            if (sim_.status(slot_).find("\"pendingConfirmation\":true") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sim_.press(slot_, true);
                ++pressed_;
                note("pressed the key's OK");
            }
            std::string window;
            for (const auto& id : WindowsOf(daemon_.pid())) {
                if (!seen_.count(id)) {
                    window = id;
                    break;
                }
            }
            if (window.empty()) {
                if (!retypable_.empty() && retypes_ < kRetypes && Clock::now() - answeredAt_ > kRetypeAfter &&
                    WindowsOf(daemon_.pid()).count(retypable_) &&
                    sim_.status(slot_).find("\"pendingConfirmation\":true") == std::string::npos) {
                    std::string clear;
                    for (int k = 0; k < 16; ++k) clear += " BackSpace";
                    if (KeyInto(retypable_, clear) && TypeInto(retypable_, pin_) && KeyInto(retypable_, "Return"))
                        note("answered " + describe(retypable_) + " again with the PIN and Return");
                    ++retypes_;
                    answeredAt_ = Clock::now();
                    idleSince = answeredAt_;
                    continue;
                }
                // Nothing answers for a long time: end the daemon so that the operation ends.
                if (Clock::now() - idleSince > kStuckAfter) {
                    std::string open;
                    for (const auto& id : WindowsOf(daemon_.pid())) open += "  open: " + describe(id) + "\n";
                    ADD_FAILURE() << "the daemon showed nothing more for "
                                  << std::chrono::duration_cast<std::chrono::seconds>(kStuckAfter).count()
                                  << " s; what the answerer did:\n"
                                  << trail_.str() << open << daemon_.log();
                    daemon_.stop(SIGKILL);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            idleSince = Clock::now();
            seen_.insert(window);
            note("new " + describe(window));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mapped and painted
            if (sim_.status(slot_).find("\"pendingConfirmation\":true") != std::string::npos) continue;
            const std::vector<Step> steps =
                first && !steps_.empty() ? steps_ : std::vector<Step>{Step{pin_, "Return"}};
            bool typed = true;
            for (const Step& step : steps) {
                typed = TypeInto(window, step.text) && (step.keys.empty() || KeyInto(window, step.keys));
                if (!typed) break;
            }
            if (!typed) {
                note("closed before it was answered");
                continue;
            }
            note(std::string("answered with ") + (steps.size() > 1 ? "the scripted steps" : "the PIN and Return"));
            // Only the PIN can be typed again: a scripted answer fills several fields.
            retypable_ = first && !steps_.empty() ? std::string() : window;
            retypes_ = 0;
            first = false;
            ++answered_;
            idleSince = Clock::now();
            answeredAt_ = idleSince;
        }
    }

    daemontest::DaemonProcess& daemon_;
    kavra::test::KeySim& sim_;
    uint32_t slot_;
    std::vector<Step> steps_;
    std::string pin_;
    std::set<std::string> seen_;
    std::string retypable_;  // the window last answered with the PIN
    int retypes_ = 0;
    Clock::time_point answeredAt_;
    const Clock::time_point start_ = Clock::now();
    std::ostringstream trail_;  // what the answerer saw and did, for a failure's message
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> pressed_{0};
    std::thread thread_;
};

struct Probe {
    bool ran = false;
    unsigned long login = 0xFFFFFFFF;
    int certs = -1;
    int keys = -1;
};

class KeysteadEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = daemontest::DisplayProblem();
        if (!problem.empty()) GTEST_SKIP() << "needs an X display: " << problem;
        if (::access(KAVRA_REAL_DIALOGS_DIR "libV8Pinpad_ORBA_XJ.so", R_OK) != 0)
            GTEST_SKIP() << "the dialogs library is not built in " KAVRA_REAL_DIALOGS_DIR;
        if (::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
        env = std::make_unique<KeysteadEnv>();
        daemon = std::make_unique<daemontest::DaemonProcess>(KAVRA_REAL_DIALOGS_DIR, daemontest::RealDialogsDaemonEnv());
        ASSERT_TRUE(daemon->waitReady()) << daemon->log();
    }
    void TearDown() override {
        daemon.reset();
        env.reset();
    }

    // Logs in with pin and counts the key's objects in another process.
    Probe probe(uint32_t slot, const std::string& pin) {
        QProcess p;
        p.setProcessEnvironment(env->processEnvironment());
        p.start(QString::fromStdString(buildBin() + "/keystead_p11_probe"),
                {QString::fromStdString(env->installDir() + "/libV8P11_ORBA_XJ.so"), QString::number(slot),
                 QString::fromStdString(pin)});
        Probe r;
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return r;
        const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        r.ran = std::sscanf(out.toUtf8().constData(), "login=0x%lx certs=%d keys=%d", &r.login, &r.certs, &r.keys) >= 1;
        return r;
    }

    QPushButton* button(MainWidget& w, const char* name) { return w.findChild<QPushButton*>(QString::fromLatin1(name)); }

    std::unique_ptr<KeysteadEnv> env;
    std::unique_ptr<daemontest::DaemonProcess> daemon;
};

TEST_F(KeysteadEndToEndTest, VerifyThePin) {
    const uint32_t slot = env->addKey("E2E0000000000001", "Verify");
    MainWidget w;
    w.show();
    {
        DaemonAnswerer answerer(*daemon, env->sim(), slot, {{kUserPin, "Return"}}, kUserPin);
        QTest::mouseClick(button(w, "verifyKeyPasswordPushButton"), Qt::LeftButton);
        EXPECT_GE(answerer.windowsAnswered(), 1);
    }
    EXPECT_NE(env->sim().status(slot).find("\"verified\":true"), std::string::npos) << env->sim().status(slot);
    const Probe p = probe(slot, kUserPin);
    ASSERT_TRUE(p.ran);
    EXPECT_EQ(p.login, 0u);
    EXPECT_NE(env->sim().status(slot).find("\"userPinTries\":6"), std::string::npos);
}

TEST_F(KeysteadEndToEndTest, ChangeThePin) {
    const uint32_t slot = env->addKey("E2E0000000000002", "Change");
    MainWidget w;
    w.show();
    {
        DaemonAnswerer answerer(*daemon, env->sim(), slot,
                                {{kUserPin, "Tab"}, {kNewPin, "Tab"}, {kNewPin, "Return"}}, kNewPin);
        QTest::mouseClick(button(w, "changeKeyPasswordPushButton"), Qt::LeftButton);
    }
    const Probe withNew = probe(slot, kNewPin);
    ASSERT_TRUE(withNew.ran);
    EXPECT_EQ(withNew.login, 0u) << daemon->log();
    const Probe withOld = probe(slot, kUserPin);
    ASSERT_TRUE(withOld.ran);
    EXPECT_NE(withOld.login, 0u);
}

TEST_F(KeysteadEndToEndTest, ReplaceTheFactoryPinThenVerify) {
    const uint32_t slot = env->sim().createAndInsert({});  // the factory-default PIN
    ASSERT_NE(env->sim().status(slot).find("\"defaultPin\":true"), std::string::npos);
    MainWidget w;
    w.show();
    {
        // The new-PIN dialog (twice), then the verification with the new PIN.
        DaemonAnswerer answerer(*daemon, env->sim(), slot, {{kNewPin, "Tab"}, {kNewPin, "Return"}}, kNewPin);
        QTest::mouseClick(button(w, "verifyKeyPasswordPushButton"), Qt::LeftButton);
    }
    EXPECT_NE(env->sim().status(slot).find("\"defaultPin\":false"), std::string::npos) << env->sim().status(slot);
    const Probe withNew = probe(slot, kNewPin);
    ASSERT_TRUE(withNew.ran);
    EXPECT_EQ(withNew.login, 0u) << daemon->log();
    const Probe withFactory = probe(slot, kFactoryPin);
    EXPECT_NE(withFactory.login, 0u);
}

TEST_F(KeysteadEndToEndTest, InitialiseTheKey) {
    const uint32_t slot = env->addKey("E2E0000000000004", "Init");
    enrol(slot, {.container = "old", .subjectCn = "Before"});
    MainWidget w;
    w.show();
    auto* table = w.findChild<QTableView*>(QStringLiteral("certificateTableWidget"));
    ASSERT_EQ(table->model()->rowCount(), 1);
    {
        DaemonAnswerer answerer(*daemon, env->sim(), slot, {{kNewPin, "Tab"}, {kNewPin, "Return"}}, kNewPin);
        QTest::mouseClick(button(w, "initKeyPushButton"), Qt::LeftButton);
    }
    // The initialisation's event empties the table.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (table->model()->rowCount() != 0 && Clock::now() < end) QTest::qWait(50);
    EXPECT_EQ(table->model()->rowCount(), 0);
    const Probe p = probe(slot, kNewPin);
    ASSERT_TRUE(p.ran);
    EXPECT_EQ(p.login, 0u) << daemon->log();
    EXPECT_EQ(p.certs, 0);
    EXPECT_EQ(p.keys, 0);
}

TEST_F(KeysteadEndToEndTest, DeleteACertificateWithTheKeysOk) {
    kavra::test::KeyOptions options;
    options.confirm = "pin";  // the PIN check and the deletion wait for the key's OK
    options.autoPress = "ok";  // while the containers are enrolled
    const uint32_t slot = env->addKey("E2E0000000000005", "Delete", options);
    enrol(slot, {.container = "first", .subjectCn = "First"});
    enrol(slot, {.container = "second", .subjectCn = "Second", .serial = 2});
    const Probe before = probe(slot, kUserPin);
    ASSERT_EQ(before.certs, 2);
    env->sim().setAuto(slot, "none");  // from now on the OK comes through the admin interface

    MainWidget w;
    w.show();
    auto* table = w.findChild<QTableView*>(QStringLiteral("certificateTableWidget"));
    ASSERT_EQ(table->model()->rowCount(), 2);
    table->selectRow(0);
    QString shown;
    answerModal(QString::fromLatin1(MainWidget::kDeleteQuestionName), [&](QWidget* box) {
        answerModal(QString::fromLatin1(MainWidget::kMessageBoxName), [&](QWidget* message) {
            shown = static_cast<QMessageBox*>(message)->text();
            clickButtonWithText(message, QStringLiteral("确 定"));
        });
        clickButtonWithText(box, QStringLiteral("是"));
    });
    int pressed = 0;
    {
        DaemonAnswerer answerer(*daemon, env->sim(), slot, {}, kUserPin);
        QMetaObject::invokeMethod(&w, "onDelCertificateInfo");
        pressed = answerer.buttonsPressed();
    }
    EXPECT_EQ(shown, QStringLiteral("删除证书成功！")) << daemon->log();
    EXPECT_GE(pressed, 1);
    ASSERT_EQ(table->model()->rowCount(), 1);
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), QStringLiteral("Second"));
    env->sim().setAuto(slot, "ok");  // the other process's login
    const Probe after = probe(slot, kUserPin);
    ASSERT_TRUE(after.ran);
    EXPECT_EQ(after.login, 0u);
    EXPECT_EQ(after.certs, 1);
    EXPECT_EQ(after.keys, 1);
}

}  // namespace
