// The key manager's window against a private virtual key service: the key list, the
// certificate table, the buttons' states, key removal, the SM2 toggle, the rename and
// details dialogs and the key operations through a pinpad daemon that records requests.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QSettings>
#include <QTranslator>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "certificateitem.h"
#include "kavra/pinpad_types.h"
#include "kavra/token_api.h"
#include "kavra/test/fake_pinpad.h"
#include "keystead_test_env.h"
#include "mainwidget.h"
#include "tokenmanager.h"

using namespace keystead::test;

namespace {

// Checks the condition first, then every 20 ms until the deadline passes. It returns false only
// after a failed check past the deadline, so a timeout of 0 still evaluates the condition once.
// The default 10000 ms allows about 500 polls.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // QTest::qWait processes events while it waits, so the window's queued work (such as
        // reacting to a removed key) runs between checks. A plain sleep would block that work.
        QTest::qWait(20);
    }
    return true;
}

// Each test gets a fresh KeysteadEnv, so keys added in one test are not seen in the next. The
// helpers reach widgets by object name through child<>, which returns whatever findChild finds.
class MainWidgetTest : public ::testing::Test {
protected:
    // Being a member, env is built before any window in a test body and outlives the windows,
    // which are locals destroyed first.
    KeysteadEnv env;

    QComboBox* keys(MainWidget& w) { return child<QComboBox>(&w, "keyComboBox"); }
    QTableView* table(MainWidget& w) { return child<QTableView>(&w, "certificateTableWidget"); }
    // Counts rows of the table's model. The SM2 toggle test shows that hidden SM2 certificates
    // change this count.
    int rows(MainWidget& w) { return table(w)->model()->rowCount(); }
    // Column 0 holds the holder (subject) and column 1 the issuer, as the tests below read them.
    QString cellText(MainWidget& w, int row, int column) {
        return table(w)->model()->index(row, column).data().toString();
    }
    QPushButton* button(MainWidget& w, const char* name) { return child<QPushButton>(&w, name); }

    // Collects column 0 in model order, so comparisons with a literal vector also check the
    // listing order.
    std::vector<QString> subjects(MainWidget& w) {
        std::vector<QString> out;
        for (int row = 0; row < rows(w); ++row) out.push_back(cellText(w, row, 0));
        return out;
    }

    // These buttons depend only on a key being chosen. expectKeyButtons checks all seven together.
    static constexpr const char* kKeyButtons[] = {"verifyKeyPasswordPushButton", "changeKeyPasswordPushButton",
                                                  "changeKeyNamePushButton",     "viewKeyInfoPushButton",
                                                  "initKeyPushButton",           "SettingPushButton",
                                                  "toggleECCCertVisiblePushButton"};
    // These depend on the certificates and on the selected row, so tests check them one by one
    // rather than as a group.
    static constexpr const char* kCertButtons[] = {"viewCertificateInfoPushButton", "delCertificateInfoPushButton",
                                                   "cleanKeyInfoPushButton"};

    // The button name is streamed into each expectation so a failure says which button was wrong.
    void expectKeyButtons(MainWidget& w, bool enabled) {
        for (const char* name : kKeyButtons) EXPECT_EQ(button(w, name)->isEnabled(), enabled) << name;
    }

    // Clicks a row's first cell.
    void clickRow(MainWidget& w, int row) {
        // Getting the rectangle needs a shown window with the certificate tab current, which is
        // why tests that click rows use ShownWindow.
        QTableView* t = table(w);
        // visualRect is in viewport coordinates, so the click below goes to the viewport, where
        // the view receives mouse events.
        const QRect cell = t->visualRect(t->model()->index(row, 0));
        // Clicking selects row `row`. That selection is what enables the view and delete buttons
        // in the tests.
        QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }
};

// Answers every message box of the window while it lives, keeping their texts.
class MessageCounter {
public:
    // Every 20 ms the timer looks at the active modal widget. It records and closes only a visible
    // box carrying MainWidget::kMessageBoxName. Other modal dialogs are left to answerModal.
    MessageCounter() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // A box already closed, or any other dialog, is skipped, so each shown message box is
            // counted once.
            if (!modal || !modal->isVisible() || modal->objectName() != QLatin1String(MainWidget::kMessageBoxName))
                return;
            // The static_cast relies on that object name being given only to QMessageBox
            // instances.
            texts.append(static_cast<QMessageBox*>(modal)->text());
            // Clicking "确 定" ends the box's own event loop, so the code that showed it carries on.
            clickButtonWithText(modal, QStringLiteral("确 定"));
        });
        // The timeout needs a running event loop. It fires during QTest::qWait and inside the
        // nested loops of modal boxes.
        timer_.start(20);
    }
    QStringList texts;

private:
    // The timer is destroyed with the counter, which ends the polling when the counter goes out of
    // scope.
    QTimer timer_;
};

// A window with its own tab shown, so that real clicks reach the table.
struct ShownWindow {
    // The window reads the keys present at construction, so tests enrol containers before creating
    // a ShownWindow.
    MainWidget w;
    ShownWindow() {
        w.show();
        // Waiting until the window is exposed lets later synthetic mouse clicks land on real
        // geometry.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    }
    // The tests use index 1 as the certificate tab, making the table visible before rows are
    // clicked.
    void showTab(int index) { w.findChild<QTabWidget*>(QStringLiteral("tabWidget"))->setCurrentIndex(index); }
};

// With no key inserted, nothing that needs a key is offered and the table is empty.
TEST_F(MainWidgetTest, NoKeyOffersNothingThatNeedsOne) {
    MainWidget w;
    EXPECT_EQ(keys(w)->count(), 0);
    EXPECT_TRUE(w.currentComboInfo().isEmpty());
    expectKeyButtons(w, false);
    for (const char* name : kCertButtons) EXPECT_FALSE(button(w, name)->isEnabled()) << name;
    EXPECT_EQ(rows(w), 0);
    // The window title, size and platform label are fixed by the window itself, independent of any
    // key.
    EXPECT_EQ(w.windowTitle(), QStringLiteral("奥贝银行证书管理工具（科维恩）"));
    EXPECT_EQ(w.size(), QSize(623, 450));
    // Only the prefix is checked; the rest of the label is not fixed by this test.
    EXPECT_TRUE(child<QLabel>(&w, "label_OSBuild")->text().startsWith(QStringLiteral("适用平台(统信UOS ")));
    // Language choice and deletion are not offered.
    EXPECT_TRUE(child<QComboBox>(&w, "languagesComboBox")->isHidden());
    // The delete button starts hidden. The later tests read only its enabled state, or call its
    // slot directly.
    EXPECT_TRUE(button(w, "delCertificateInfoPushButton")->isHidden());
}

// Each enrol puts one key pair and, by default, one certificate into the named container. Fields
// not named keep the ContainerSpec defaults.
TEST_F(MainWidgetTest, OneKeyListsItsCertificates) {
    const uint32_t slot = env.addKey("ORBA000000000001", "张三的证书");
    // This RSA container uses serial 0x80. The SM2 one below keeps the default serial 1 but gets
    // its own issuer.
    enrol(slot, {.container = "rsa-sign", .subjectCn = "张三", .serial = 0x80});
    enrol(slot, {.container = "sm2-sign", .sm2 = true, .subjectCn = "张三 SM2", .issuerCn = "SM2 CA"});

    ShownWindow s;
    MainWidget& w = s.w;
    ASSERT_EQ(keys(w)->count(), 1);
    // comboInfo gives "SN:ORBA000000000001 LABEL:张三的证书", the combo item text for this key.
    EXPECT_EQ(keys(w)->currentText(), KeysteadEnv::comboInfo("ORBA000000000001", "张三的证书"));
    EXPECT_EQ(w.currentComboInfo(), keys(w)->currentText());
    expectKeyButtons(w, true);

    // The table is read only after its tab is current.
    s.showTab(1);
    ASSERT_EQ(rows(w), 2);
    EXPECT_EQ(subjects(w), (std::vector<QString>{QStringLiteral("张三"), QStringLiteral("张三 SM2")}));
    // Row 1 is the SM2 container enrolled second, so its issuer column reads "SM2 CA".
    EXPECT_EQ(cellText(w, 1, 1), QStringLiteral("SM2 CA"));
    // Column 4 exists in the model but is kept hidden in the view.
    EXPECT_TRUE(table(w)->isColumnHidden(4));
    EXPECT_EQ(table(w)->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("持有者"));
    // One RSA and one SM2 certificate: nothing to clean up.
    EXPECT_FALSE(button(w, "cleanKeyInfoPushButton")->isEnabled());
    // Viewing needs a selected row, and none is selected until clickRow.
    EXPECT_FALSE(button(w, "viewCertificateInfoPushButton")->isEnabled());

    clickRow(w, 0);
    EXPECT_TRUE(button(w, "viewCertificateInfoPushButton")->isEnabled());
    // Two certificates on the key: deletion may be offered.
    EXPECT_TRUE(button(w, "delCertificateInfoPushButton")->isEnabled());
}

// With two keys, the first added is listed first and chosen when the window opens.
TEST_F(MainWidgetTest, TwoKeysSwitchTheTable) {
    const uint32_t a = env.addKey("ORBA000000000001", "Alpha");
    const uint32_t b = env.addKey("ORBA000000000002", "Beta");
    enrol(a, {.container = "a1", .subjectCn = "Alice"});
    enrol(b, {.container = "b1", .subjectCn = "Bob"});
    // This container differs from b1 by serial 2 and notBefore 1610000000 (the default is
    // 1600000000), giving key b two RSA certificates.
    enrol(b, {.container = "b2", .subjectCn = "Bob again", .serial = 2, .notBefore = 1610000000});

    ShownWindow s;
    MainWidget& w = s.w;
    // Showing the certificate tab first lets the row click at the end of this test reach the
    // table.
    s.showTab(1);
    ASSERT_EQ(keys(w)->count(), 2);
    EXPECT_EQ(keys(w)->itemText(0), KeysteadEnv::comboInfo("ORBA000000000001", "Alpha"));
    EXPECT_EQ(keys(w)->itemText(1), KeysteadEnv::comboInfo("ORBA000000000002", "Beta"));
    EXPECT_EQ(subjects(w), std::vector<QString>{QStringLiteral("Alice")});

    // Choose the second key with the keyboard.
    keys(w)->setFocus();
    // With the combo focused, Key_Down moves to the next item without opening its popup. The table
    // then follows the chosen key.
    QTest::keyClick(keys(w), Qt::Key_Down);
    EXPECT_EQ(w.currentComboInfo(), KeysteadEnv::comboInfo("ORBA000000000002", "Beta"));
    EXPECT_EQ(subjects(w), (std::vector<QString>{QStringLiteral("Bob"), QStringLiteral("Bob again")}));
    // Two RSA certificates: the clean-up is offered.
    EXPECT_TRUE(button(w, "cleanKeyInfoPushButton")->isEnabled());
    // Only one certificate on the first key: a row click offers no deletion.
    QTest::keyClick(keys(w), Qt::Key_Up);
    // After Key_Up, Alpha is chosen again. Its single certificate lets the row be viewed but not
    // deleted.
    clickRow(w, 0);
    EXPECT_TRUE(button(w, "viewCertificateInfoPushButton")->isEnabled());
    EXPECT_FALSE(button(w, "delCertificateInfoPushButton")->isEnabled());
}

// A container with only a key pair gives no table rows but still enables the clean-up.
TEST_F(MainWidgetTest, KeyWithoutCertificatesShowsNoRowsAndOffersTheCleanUp) {
    const uint32_t slot = env.addKey("ORBA000000000003", "Empty");
    enrol(slot, {.container = "bare", .withCertificate = false});

    MainWidget w;
    ASSERT_EQ(keys(w)->count(), 1);
    EXPECT_EQ(rows(w), 0);
    EXPECT_TRUE(button(w, "cleanKeyInfoPushButton")->isEnabled());
    // With no rows, the four columns have zero width.
    for (int column = 0; column < 4; ++column) EXPECT_EQ(table(w)->columnWidth(column), 0) << column;
}

// The window follows removals of keys from the service, and a later reinsertion, without being
// recreated.
TEST_F(MainWidgetTest, RemovingTheChosenKeyRebuildsTheList) {
    const uint32_t a = env.addKey("ORBA000000000001", "Alpha");
    const uint32_t b = env.addKey("ORBA000000000002", "Beta");
    enrol(a, {.container = "a1", .subjectCn = "Alice"});
    enrol(b, {.container = "b1", .subjectCn = "Bob"});

    MainWidget w;
    ASSERT_EQ(w.currentComboInfo(), KeysteadEnv::comboInfo("ORBA000000000001", "Alpha"));
    ASSERT_EQ(subjects(w), std::vector<QString>{QStringLiteral("Alice")});

    // The removal reaches the window asynchronously, so the list is polled rather than checked at
    // once.
    env.sim().remove(a);
    ASSERT_TRUE(waitUntil([&] { return keys(w)->count() == 1; }));
    // Removing the chosen key makes the remaining key the chosen one, and its certificates fill
    // the table.
    EXPECT_EQ(w.currentComboInfo(), KeysteadEnv::comboInfo("ORBA000000000002", "Beta"));
    EXPECT_EQ(subjects(w), std::vector<QString>{QStringLiteral("Bob")});
    expectKeyButtons(w, true);

    env.sim().remove(b);
    // With no key left, the combo, table and key buttons fall back to the no-key state.
    ASSERT_TRUE(waitUntil([&] { return keys(w)->count() == 0; }));
    EXPECT_TRUE(w.currentComboInfo().isEmpty());
    EXPECT_EQ(rows(w), 0);
    expectKeyButtons(w, false);

    // Inserting a key again lists it.
    env.sim().insert(env.sim().stateDir() + "/key1.db");
    // The test expects the reinserted state file to carry Alice's certificate, so the enrolled
    // containers survived the removal.
    ASSERT_TRUE(waitUntil([&] { return keys(w)->count() == 1; }));
    EXPECT_EQ(subjects(w), std::vector<QString>{QStringLiteral("Alice")});
}

// A certificate change of the chosen key reloads its table; one of another key does not.
TEST_F(MainWidgetTest, CertificateChangeEventsReloadOnlyTheChosenKey) {
    // Only key a starts with a container, so the window opens on Alpha with one row.
    const uint32_t a = env.addKey("ORBA000000000015", "Alpha");
    const uint32_t b = env.addKey("ORBA000000000016", "Beta");
    enrol(a, {.container = "a1", .subjectCn = "Alice"});
    MainWidget w;
    ASSERT_EQ(w.currentComboInfo(), KeysteadEnv::comboInfo("ORBA000000000015", "Alpha"));
    ASSERT_EQ(rows(w), 1);
    // Appends an event record with type 102 for the given slot through the token API. An ASSERT
    // failure inside this void lambda leaves only the lambda, not the test.
    auto post = [](uint32_t slot) {
        _KAVRA_EVENT_INFO event{};
        event.type = 102;
        event.slot = slot;
        ASSERT_EQ(KavraT_AppendEventInfo(0, &event), 0u);
    };

    // Objects created on the other key (its own event), and a settings change of it.
    enrol(b, {.container = "b1", .subjectCn = "Bob"});
    // Enrolling on key b and posting b's event must leave the chosen key's table alone, even after
    // waiting a full second.
    post(b);
    QTest::qWait(1000);
    EXPECT_EQ(rows(w), 1);

    // Objects created on the chosen key: the table follows.
    enrol(a, {.container = "a2", .subjectCn = "Alice again", .serial = 2});
    // Enrolling on the chosen key alone makes the table grow before any event is posted.
    EXPECT_TRUE(waitUntil([&] { return rows(w) == 2; }));
    // An event for the chosen key afterwards must reload without duplicating rows.
    post(a);
    QTest::qWait(300);
    std::vector<QString> listed = subjects(w);
    // Sorting compares the listed subjects as a set, whatever order the key's containers come in.
    std::sort(listed.begin(), listed.end());  // in the key's container order
    EXPECT_EQ(listed, (std::vector<QString>{QStringLiteral("Alice"), QStringLiteral("Alice again")}));
}

TEST_F(MainWidgetTest, Sm2ToggleHidesAndShowsSm2Certificates) {
    const uint32_t slot = env.addKey("ORBA000000000004", "Mixed");
    enrol(slot, {.container = "rsa", .subjectCn = "RSA holder"});
    enrol(slot, {.container = "sm2", .sm2 = true, .subjectCn = "SM2 holder"});

    ShownWindow s;
    MainWidget& w = s.w;
    s.showTab(1);
    // The toggle's label names the action it will take next.
    QPushButton* toggle = button(w, "toggleECCCertVisiblePushButton");
    EXPECT_EQ(toggle->text(), QStringLiteral("隐藏国密证书"));
    EXPECT_EQ(rows(w), 2);

    // The first click hides the SM2 row and relabels the button. The second click brings the row
    // back.
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(toggle->text(), QStringLiteral("显示国密证书"));
    EXPECT_EQ(subjects(w), std::vector<QString>{QStringLiteral("RSA holder")});

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(toggle->text(), QStringLiteral("隐藏国密证书"));
    EXPECT_EQ(subjects(w), (std::vector<QString>{QStringLiteral("RSA holder"), QStringLiteral("SM2 holder")}));
}

// A language change stores the choice and retranslates the window: the toggle reads
// "隐藏国密证书" again and the About tab shows the version text.
TEST_F(MainWidgetTest, LanguageChangeRetranslates) {
    const uint32_t slot = env.addKey("ORBA000000000014", "Lang");
    enrol(slot, {.container = "rsa", .subjectCn = "RSA holder"});
    // No translation file is loaded, so retranslated texts stay the window's source strings.
    QTranslator translator;
    MainWidget w;
    w.setTranslator(&translator);
    QApplication::installTranslator(&translator);
    QPushButton* toggle = button(w, "toggleECCCertVisiblePushButton");
    // Flipping the toggle first makes the retranslation's effect visible: afterwards the label
    // reads the hide action again, as the test comment says.
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_EQ(toggle->text(), QStringLiteral("显示国密证书"));
    ASSERT_TRUE(child<QLabel>(&w, "label_OSBuild")->text().startsWith(QStringLiteral("适用平台")));

    // Calls the slot by name on the same thread, so it runs before invokeMethod returns. Index 0
    // is the language the test expects stored as zh_CN.
    QMetaObject::invokeMethod(&w, "onChangeLanguage", Q_ARG(int, 0));
    EXPECT_EQ(toggle->text(), QStringLiteral("隐藏国密证书"));
    EXPECT_EQ(child<QLabel>(&w, "label_OSBuild")->text(), QStringLiteral("管理工具版本 9.0.5-32"));
    EXPECT_EQ(child<QComboBox>(&w, "languagesComboBox")->currentIndex(), 0);
    // The choice is stored in an INI file inside the environment's private installation directory.
    QSettings stored(QString::fromStdString(env.installDir() + "/.ORBAKeysteadLanguage.ini"), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("Language/Current")).toString(), QStringLiteral("zh_CN"));
    // Retranslating leaves the key's table as it was.
    EXPECT_EQ(rows(w), 1);
    // The translator is removed here. The window, declared after it, is destroyed first.
    QApplication::removeTranslator(&translator);
}

TEST_F(MainWidgetTest, CertificateDetailsDialogShowsSixRowsEachTime) {
    const uint32_t slot = env.addKey("ORBA000000000005", "Details");
    enrol(slot, {.container = "c1", .subjectCn = "李四", .issuerCn = "测试CA", .serial = 0x7F});

    ShownWindow s;
    MainWidget& w = s.w;
    s.showTab(1);
    ASSERT_EQ(rows(w), 1);
    // Two rounds check that a second opening shows six fresh rows rather than accumulating old
    // ones.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<QString, QString>> rows;
        // Registered before the click, because the double click opens a modal dialog whose nested
        // event loop waits until it is answered.
        answerModal(QStringLiteral("CertificateInfoDialog"), [&](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("证书详细信息"));
            auto* tree = child<QTreeWidget>(dialog, "certificateInfotreeWidget");
            QTreeWidgetItem* detail = tree->topLevelItem(0);
            EXPECT_EQ(detail->text(0), QStringLiteral("详细"));
            for (int i = 0; i < detail->childCount(); ++i)
                rows.emplace_back(detail->child(i)->text(0), detail->child(i)->text(1));
            // Escape closes the dialog and ends its loop, so mouseDClick below can return.
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        const QRect cell = table(w)->visualRect(table(w)->model()->index(0, 0));
        // A double click is a press and release, then the double-click press and its release.
        QTest::mouseClick(table(w)->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        // The rows are collected inside the dialog's loop, so they are complete once this call
        // returns.
        QTest::mouseDClick(table(w)->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        ASSERT_EQ(rows.size(), 6u) << "round " << round;
        EXPECT_EQ(rows[0], std::make_pair(QStringLiteral("持有者"), QStringLiteral("李四")));
        EXPECT_EQ(rows[1], std::make_pair(QStringLiteral("颁发者"), QStringLiteral("测试CA")));
        EXPECT_EQ(rows[2].first, QStringLiteral("起始时间"));
        EXPECT_EQ(rows[3].first, QStringLiteral("结束时间"));
        EXPECT_EQ(rows[4], std::make_pair(QStringLiteral("签名算法"), QStringLiteral("SHA256")));
        // Serial 0x7F is shown as lowercase hex without leading zeros. SHA256 is the algorithm the
        // test expects from makeCertificate.
        EXPECT_EQ(rows[5], std::make_pair(QStringLiteral("序列号"), QStringLiteral("7f")));
    }
}

// No container is enrolled; the dialog shows the key's own label, serial, capacity and retry
// count.
TEST_F(MainWidgetTest, KeyInformationDialogShowsTheKey) {
    env.addKey("ORBA000000000006", "Info");
    MainWidget w;
    w.show();
    bool seen = false;
    answerModal(QStringLiteral("ViewKeyMessageDlg"), [&](QWidget* dialog) {
        seen = true;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("UKey信息"));
        EXPECT_EQ(child<QLabel>(dialog, "keyNameLabel")->text(), QStringLiteral("Info"));
        EXPECT_EQ(child<QLabel>(dialog, "keySerialNameLabel")->text(), QStringLiteral("ORBA000000000006"));
        EXPECT_TRUE(child<QLabel>(dialog, "capacityLabel")->text().endsWith(QStringLiteral(" (bytes)")));
        EXPECT_FALSE(child<QLabel>(dialog, "passWordRetryNumLabel")->text().isEmpty());
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QTest::mouseClick(button(w, "viewKeyInfoPushButton"), Qt::LeftButton);
    // seen proves the dialog opened during the click, not merely that its checks passed.
    EXPECT_TRUE(seen);
}

// The rename dialog through the window: the new name is written to the key and listed.
// Names are cut to 16 characters by the dialog, and a GB18030 form longer than the
// 32-byte field is cut at a character boundary.
TEST_F(MainWidgetTest, RenameWritesTheNewLabel) {
    env.addKey("ORBA000000000007", "Old");
    // The fake pinpad service records each request for the duration of the test.
    kavra::test::FakePinpad pinpad;
    MainWidget w;
    w.show();

    // Each case pairs the typed name with the label expected in the list afterwards.
    struct Case {
        QString typed;
        QString listed;
    };
    // U+20000 is four bytes in GB18030: sixteen of them are cut to eight.
    QString ext;
    // Each U+20000 is a surrogate pair in QString, so ext has 32 UTF-16 units. ext.left(16) keeps
    // 8 characters, 32 bytes in GB18030.
    for (int i = 0; i < 16; ++i) ext += QString::fromUcs4(U"\U00020000");
    // Trailing spaces are dropped ("新名称  " becomes "新名称"), and 19 letters are cut to the first 16.
    const Case cases[] = {
        {QStringLiteral("新名称  "), QStringLiteral("新名称")},
        {QStringLiteral("ABCDEFGHIJKLMNOPQRS"), QStringLiteral("ABCDEFGHIJKLMNOP")},
        {ext, ext.left(16)},
    };
    for (const Case& c : cases) {
        // A new answer is registered for each case, since answerModal acts once per dialog
        // opening.
        answerModal(QStringLiteral("ModifyKeyNameDig"), [&](QWidget* dialog) {
            auto* edit = child<QLineEdit>(dialog, "newKeyNameLineEdit");
            // The edit starts with the chosen key's current name, read back through the token
            // manager.
            EXPECT_EQ(edit->text(), w.tokenManager()->getKeyMessageFromComboInfo(w.currentComboInfo()).keyName);
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_Delete);
            // With the field emptied, OK is disabled; typing the new name enables it again.
            EXPECT_FALSE(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->isEnabled());
            typeText(edit, c.typed);
            clickButtonWithText(dialog, QStringLiteral("确 定"));
        });
        QTest::mouseClick(button(w, "changeKeyNamePushButton"), Qt::LeftButton);
        // The combo text is rebuilt from the key, so it shows the name as written to the key's
        // label field.
        EXPECT_EQ(w.currentComboInfo(), QStringLiteral("SN:ORBA000000000007 LABEL:") + c.listed);
        EXPECT_EQ(keys(w)->currentText(), w.currentComboInfo());
    }
    // Each rename asked the pinpad service for the success notice.
    const auto requests = pinpad.requests();
    // One success-notice request per rename, three cases in all.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        // EXPECT_EQ binds references, and a packed member may be unaligned, so the field is copied
        // into a local first.
        const uint32_t useType = r.request.padParam.nUseType;  // packed: by value
        EXPECT_EQ(useType, uint32_t{PAD_USE_TYPE_OKPROMPT});
    }
}

TEST_F(MainWidgetTest, CancelledRenameChangesNothing) {
    env.addKey("ORBA000000000008", "Keep");
    kavra::test::FakePinpad pinpad;
    MainWidget w;
    w.show();
    answerModal(QStringLiteral("ModifyKeyNameDig"), [&](QWidget* dialog) {
        typeText(child<QLineEdit>(dialog, "newKeyNameLineEdit"), QStringLiteral("X"));
        clickButtonWithText(dialog, QStringLiteral("取 消"));
    });
    QTest::mouseClick(button(w, "changeKeyNamePushButton"), Qt::LeftButton);
    EXPECT_EQ(w.currentComboInfo(), KeysteadEnv::comboInfo("ORBA000000000008", "Keep"));
    EXPECT_TRUE(pinpad.requests().empty());
}

// The PIN operations go to the pinpad service with the chosen key's slot.
TEST_F(MainWidgetTest, PinOperationsAskThePinpadService) {
    // Two keys with the second chosen show that requests carry the chosen key's slot, not the
    // first key's.
    env.addKey("ORBA000000000009", "Pins");
    const uint32_t slot = env.addKey("ORBA000000000010", "Second");
    kavra::test::FakePinpad pinpad;
    MainWidget w;
    w.show();
    keys(w)->setCurrentIndex(1);

    struct Case {
        const char* button;
        uint32_t useType;
    };
    const Case cases[] = {{"verifyKeyPasswordPushButton", PAD_USE_TYPE_VERIFYPIN},
                          {"changeKeyPasswordPushButton", PAD_USE_TYPE_CHANGEPIN},
                          {"SettingPushButton", PAD_USE_TYPE_SETUPUKEY},
                          {"initKeyPushButton", PAD_USE_TYPE_INITDEV}};
    // The count grows by one per click, and waitForRequests waits until the service has recorded
    // that many.
    size_t expected = 0;
    for (const Case& c : cases) {
        QTest::mouseClick(button(w, c.button), Qt::LeftButton);
        ++expected;
        ASSERT_TRUE(pinpad.waitForRequests(expected)) << c.button;
        // The record is packed: its fields are read by value.
        const tagPinpadDaemonParam r = pinpad.requests().back().request;
        const uint32_t useType = r.padParam.nUseType, padType = r.nPadType, function = r.nFunctionType,
                       requestSlot = r.padParam.nSlotID;
        EXPECT_EQ(useType, c.useType) << c.button;
        // For these four operations, the pad type equals the use type.
        EXPECT_EQ(padType, c.useType) << c.button;
        EXPECT_EQ(function, uint32_t{FUNC_PINPAD});
        EXPECT_EQ(requestSlot, slot) << c.button;
        // Once the request has been answered, the window no longer reports an operation in
        // progress.
        EXPECT_FALSE(w.isOperationRunning());
    }
}

TEST_F(MainWidgetTest, FailedInitialisationIsReportedAndCancelIsNot) {
    env.addKey("ORBA000000000011", "Init");
    kavra::test::FakePinpad pinpad;
    MainWidget w;
    w.show();

    // With this result, no box is shown, so no modal widget is active right after the request.
    pinpad.setResult(0xFFFFFF9C);  // the user cancelled: no message
    QTest::mouseClick(button(w, "initKeyPushButton"), Qt::LeftButton);
    ASSERT_TRUE(pinpad.waitForRequests(1));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // A different failure result makes the window show the initialisation failure notice in a "提示"
    // box.
    pinpad.setResult(0xE011FFFF);
    QString shown;
    answerModal(QString::fromLatin1(MainWidget::kMessageBoxName), [&](QWidget* box) {
        shown = static_cast<QMessageBox*>(box)->text();
        EXPECT_EQ(box->windowTitle(), QStringLiteral("提示"));
        clickButtonWithText(box, QStringLiteral("确 定"));
    });
    QTest::mouseClick(button(w, "initKeyPushButton"), Qt::LeftButton);
    EXPECT_EQ(shown, QStringLiteral("初始化失败!"));
}

// A key pulled out while its operation runs: the operation ends and the window says why.
TEST_F(MainWidgetTest, KeyRemovedDuringAnOperationEndsIt) {
    // The chosen key is pulled out from another thread while the verification operation is
    // running.
    const uint32_t slot = env.addKey("ORBA000000000012", "Gone");
    MainWidget w;
    w.show();
    // Every device command of the key takes a while, so the removal lands inside the operation.
    env.sim().fault(slot, {"delay", "400"});
    // The remover waits 200 ms and then removes the key, while the GUI thread is still inside the
    // delayed operation.
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        env.sim().remove(slot);
    });
    QString shown;
    answerModal(QString::fromLatin1(MainWidget::kMessageBoxName), [&](QWidget* box) {
        shown = static_cast<QMessageBox*>(box)->text();
        clickButtonWithText(box, QStringLiteral("确 定"));
    });
    // The click returns only after the notice box has been answered.
    QTest::mouseClick(button(w, "verifyKeyPasswordPushButton"), Qt::LeftButton);
    // Joining before the checks ensures the removal has happened and the thread is done with env.
    remover.join();
    EXPECT_EQ(shown, QStringLiteral("uKey已拔出，操作已结束！"));
    EXPECT_FALSE(w.isOperationRunning());
    // Removing the key also empties the list, which happens asynchronously.
    ASSERT_TRUE(waitUntil([&] { return keys(w)->count() == 0; }));
    expectKeyButtons(w, false);
}

// Deleting a certificate: the question, then the PIN check through the pinpad service.
TEST_F(MainWidgetTest, DeleteCertificateAsksAndDeletes) {
    // Two certificates let deletion be offered. Row 0 is "First".
    const uint32_t slot = env.addKey("ORBA000000000013", "Delete");
    enrol(slot, {.container = "first", .subjectCn = "First"});
    enrol(slot, {.container = "second", .subjectCn = "Second", .serial = 2});
    kavra::test::FakePinpad pinpad;
    ShownWindow s;
    MainWidget& w = s.w;
    s.showTab(1);
    ASSERT_EQ(rows(w), 2);

    // Cancelled PIN entry: nothing is deleted and nothing is shown.
    pinpad.setResult(0xFFFFFF9C);
    // The selected row chooses which certificate the deletion acts on.
    clickRow(w, 0);
    answerModal(QString::fromLatin1(MainWidget::kDeleteQuestionName), [&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), QStringLiteral("证书即将删除"));
        clickButtonWithText(box, QStringLiteral("是"));
    });
    // The delete button is hidden, so its slot is invoked directly.
    QMetaObject::invokeMethod(&w, "onDelCertificateInfo");
    // After a cancelled PIN entry, both rows remain and no notice box is left open.
    EXPECT_EQ(rows(w), 2);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Answered "否": no PIN request at all.
    const size_t before = pinpad.requests().size();
    // Answering "否" must stop before any PIN request is made.
    answerModal(QString::fromLatin1(MainWidget::kDeleteQuestionName),
                [&](QWidget* box) { clickButtonWithText(box, QStringLiteral("否")); });
    QMetaObject::invokeMethod(&w, "onDelCertificateInfo");
    EXPECT_EQ(pinpad.requests().size(), before);

    // Verified (the fake service runs no PIN command: log in as it would have): the
    // container goes.
    const unsigned long session = loginUser(slot);
    // The session opened just above stands in for the PIN entry. Result 0 lets the deletion
    // proceed.
    pinpad.setResult(0);
    QString shown;
    // The follow-up notice answer is registered inside the question's answer, before "是" is
    // clicked, so it is in place when the notice opens.
    answerModal(QString::fromLatin1(MainWidget::kDeleteQuestionName),
                [&](QWidget* box) {
                    answerModal(QString::fromLatin1(MainWidget::kMessageBoxName), [&](QWidget* message) {
                        shown = static_cast<QMessageBox*>(message)->text();
                        clickButtonWithText(message, QStringLiteral("确 定"));
                    });
                    clickButtonWithText(box, QStringLiteral("是"));
                });
    QMetaObject::invokeMethod(&w, "onDelCertificateInfo");
    EXPECT_EQ(shown, QStringLiteral("删除证书成功！"));
    // Only the unselected certificate remains.
    EXPECT_EQ(subjects(w), std::vector<QString>{QStringLiteral("Second")});
    // Ends the login opened for the deletion.
    closeSession(session);
}

// The clean-up names what it will delete and deletes nothing unless the user agrees.
TEST_F(MainWidgetTest, CleanUpNamesWhatItDeletesFirst) {
    // "older" and "newer" are both RSA. "newer" has the later notBefore (1610000000 against
    // 1600000000), so the clean-up keeps it.
    const uint32_t slot = env.addKey("ORBA000000000016", "CleanUp");
    enrol(slot, {.container = "older", .subjectCn = "Older", .notBefore = 1600000000});
    enrol(slot, {.container = "newer", .subjectCn = "Newer", .serial = 2, .notBefore = 1610000000});
    // A container without a certificate is also named in the clean-up question.
    enrol(slot, {.container = "bare", .withCertificate = false});
    kavra::test::FakePinpad pinpad;
    ShownWindow s;
    MainWidget& w = s.w;
    s.showTab(1);
    ASSERT_TRUE(button(w, "cleanKeyInfoPushButton")->isEnabled());
    // Kept to show that declining changes nothing.
    const std::vector<QString> before = subjects(w);

    QString asked;
    answerModal(QString::fromLatin1(MainWidget::kCleanUpQuestionName), [&](QWidget* box) {
        auto* question = static_cast<QMessageBox*>(box);
        // The question's main text and informative text are joined so all named containers can be
        // searched together.
        asked = question->text() + QLatin1Char('\n') + question->informativeText();
        clickButtonWithText(box, QStringLiteral("否"));
    });
    QTest::mouseClick(button(w, "cleanKeyInfoPushButton"), Qt::LeftButton);
    EXPECT_TRUE(asked.contains(QStringLiteral("容器“bare”：无证书"))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("容器“older”：证书“Older”"))) << asked.toStdString();
    // The kept container is not mentioned at all.
    EXPECT_FALSE(asked.contains(QStringLiteral("newer"))) << asked.toStdString();
    // Declined: nothing deleted, nothing shown.
    EXPECT_TRUE(pinpad.requests().empty());
    EXPECT_EQ(subjects(w), before);

    // A logged-in session lets the agreed clean-up delete objects without a real PIN command.
    const unsigned long session = loginUser(slot);
    answerModal(QString::fromLatin1(MainWidget::kCleanUpQuestionName),
                [&](QWidget* box) { clickButtonWithText(box, QStringLiteral("是")); });
    QTest::mouseClick(button(w, "cleanKeyInfoPushButton"), Qt::LeftButton);
    // Both "older" and "bare" are gone, and with one RSA certificate left the clean-up is offered
    // no more.
    EXPECT_EQ(subjects(w), std::vector<QString>{QStringLiteral("Newer")});
    EXPECT_FALSE(button(w, "cleanKeyInfoPushButton")->isEnabled());
    // The removal notice request arrives asynchronously, so it is polled.
    ASSERT_TRUE(waitUntil([&] { return !pinpad.requests().empty(); }));
    const uint32_t notice = pinpad.requests().back().request.nPadType;
    EXPECT_EQ(notice, static_cast<uint32_t>(PAD_USE_TYPE_REMOVECERTOK));
    closeSession(session);
}

// No pinpad daemon: each PIN operation says so once instead of doing nothing.
TEST_F(MainWidgetTest, SilentPinpadDaemonIsReportedOnce) {
    // No FakePinpad here, so nothing answers the PIN requests.
    env.addKey("ORBA000000000017", "NoDaemon");
    MainWidget w;
    w.show();
    // The message must name where the service was looked for, the environment's runtime directory.
    const QString socket = QString::fromStdString(env.sim().runtimeDir());
    for (const char* name : {"verifyKeyPasswordPushButton", "changeKeyPasswordPushButton", "SettingPushButton",
                             "initKeyPushButton"}) {
        // A fresh counter per button gives per-operation counts and stops polling at the end of
        // each iteration.
        MessageCounter messages;
        QTest::mouseClick(button(w, name), Qt::LeftButton);
        // 100 ms lets the 20 ms timer run several times, so a second box would also be counted.
        QTest::qWait(100);
        // Exactly one box per operation; the joined texts show any extras on failure.
        ASSERT_EQ(messages.texts.size(), 1) << name << ": " << messages.texts.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(messages.texts[0].startsWith(QStringLiteral("PIN输入服务没有应答"))) << name;
        EXPECT_TRUE(messages.texts[0].contains(socket)) << name;
        EXPECT_FALSE(w.isOperationRunning());
    }
}

// No device service: the window says so, and where it looked, not that no key is inserted.
TEST(MainWidgetWithoutService, SaysTheDeviceServiceIsNotRunning) {
    // An empty private runtime directory without the fixture, so no device service is listening
    // there.
    kavra::test::TempDir runtime;
    // qgetenv returns a null array when the variable is unset, which decides below whether to
    // unset or restore it.
    const QByteArray oldRuntime = qgetenv("KAVRA_RUNTIME_DIR");
    qputenv("KAVRA_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
    // Created before the window so the box shown during the window's construction is answered and
    // counted.
    MessageCounter messages;
    {
        // The inner scope destroys the window before the message count is checked.
        MainWidget w;
        EXPECT_EQ(w.findChild<QComboBox*>(QStringLiteral("keyComboBox"))->count(), 0);
    }
    // Lets the counter's timer run once more after the window is gone.
    QTest::qWait(50);
    ASSERT_EQ(messages.texts.size(), 1);
    EXPECT_TRUE(messages.texts[0].startsWith(QStringLiteral("设备服务 KavraTools 没有运行"))) << messages.texts[0].toStdString();
    // The message names the socket path it tried inside the runtime directory.
    EXPECT_TRUE(messages.texts[0].contains(QString::fromStdString(runtime.path() + "/.CRV_ORBA_XJ.sock")));
    // Restores the variable as it was, so later tests see the original runtime directory.
    if (oldRuntime.isNull()) {
        qunsetenv("KAVRA_RUNTIME_DIR");
    } else {
        qputenv("KAVRA_RUNTIME_DIR", oldRuntime);
    }
}

}  // namespace
