// The window's certificate table over its model and the buttons' rules, with QTest:
// each case runs a private virtual key service and drives the window by objectName.
#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <cstdlib>
#include <memory>

#include "certificatelistmodel.h"
#include "keystead_test_env.h"
#include "mainwidget.h"

#ifdef KEYSTEAD_LSAN_SUPPRESSIONS
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return KEYSTEAD_LSAN_SUPPRESSIONS;
}
#endif

using namespace keystead::test;

class WindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<KeysteadEnv> env_;

    static QPushButton* button(MainWidget& w, const char* name) { return child<QPushButton>(&w, name); }
    static QTableView* table(MainWidget& w) { return child<QTableView>(&w, "certificateTableWidget"); }
    static void clickRow(MainWidget& w, int row) {
        QTableView* view = table(w);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                          view->visualRect(view->model()->index(row, 0)).center());
    }

private slots:
    void init() { env_ = std::make_unique<KeysteadEnv>(); }
    void cleanup() { env_.reset(); }

    // The table shows the window's model; a row click, a certificate written meanwhile and
    // the clean-up judgement set the certificate buttons.
    void certificateButtonsFollowTheTable() {
        const uint32_t slot = env_->addKey("ORBA000000000061", "Rules");
        enrol(slot, {.container = "one", .subjectCn = "One"});
        enrol(slot, {.container = "two", .subjectCn = "Two", .serial = 2, .notBefore = 1610000000});
        MainWidget w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.findChild<QTabWidget*>(QStringLiteral("tabWidget"))->setCurrentIndex(1);

        QCOMPARE(table(w)->model(), static_cast<QAbstractItemModel*>(w.certificateModel()));
        QVERIFY(table(w)->isColumnHidden(CertificateListModel::ItemColumn));
        QCOMPARE(w.certificateModel()->rowCount(), 2);
        QVERIFY(button(w, "cleanKeyInfoPushButton")->isEnabled());  // two RSA certificates
        QVERIFY(!button(w, "viewCertificateInfoPushButton")->isEnabled());
        QVERIFY(!button(w, "delCertificateInfoPushButton")->isEnabled());

        clickRow(w, 1);
        QVERIFY(button(w, "viewCertificateInfoPushButton")->isEnabled());
        QVERIFY(button(w, "delCertificateInfoPushButton")->isEnabled());

        // A certificate stored on the chosen key refills the table and withdraws the row's
        // buttons; the clean-up follows the new judgement.
        enrol(slot, {.container = "three", .subjectCn = "Three", .serial = 3, .notBefore = 1620000000});
        QTRY_COMPARE_WITH_TIMEOUT(w.certificateModel()->rowCount(), 3, 10000);
        QVERIFY(!button(w, "viewCertificateInfoPushButton")->isEnabled());
        QVERIFY(!button(w, "delCertificateInfoPushButton")->isEnabled());
        QVERIFY(button(w, "cleanKeyInfoPushButton")->isEnabled());
    }

    // Hiding the SM2 certificates of a key that has no others empties the table and keeps
    // its column widths (the rows go, the columns stay).
    void emptiedTableKeepsItsColumns() {
        const uint32_t slot = env_->addKey("ORBA000000000062", "Widths");
        enrol(slot, {.container = "sm2", .sm2 = true, .subjectCn = "SM2 holder"});
        MainWidget w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.certificateModel()->rowCount(), 1);
        int widths[CertificateListModel::kTextColumns];
        for (int column = 0; column < CertificateListModel::kTextColumns; ++column) {
            widths[column] = table(w)->columnWidth(column);
            QVERIFY(widths[column] > 0);
        }
        QTest::mouseClick(button(w, "toggleECCCertVisiblePushButton"), Qt::LeftButton);
        QCOMPARE(button(w, "toggleECCCertVisiblePushButton")->text(), QStringLiteral("显示国密证书"));
        QCOMPARE(w.certificateModel()->rowCount(), 0);
        QVERIFY(table(w)->isColumnHidden(CertificateListModel::ItemColumn));
        for (int column = 0; column < CertificateListModel::kTextColumns; ++column)
            QCOMPARE(table(w)->columnWidth(column), widths[column]);
        QCOMPARE(table(w)->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("持有者"));
    }
};

int main(int argc, char** argv) {
    setenv("LSAN_OPTIONS", "suppressions=" KEYSTEAD_LSAN_SUPP_FILE ":print_suppressions=0", 0);
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_qtest.moc"
