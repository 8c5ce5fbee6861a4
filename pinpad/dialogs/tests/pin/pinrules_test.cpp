// The PIN rules over a table of cases: runs, constant steps, strength classes, and the
// check of new-PIN fields.
#include <QLineEdit>
#include <QTest>

#include "checkpinrules.h"
#include "commontool.h"
#include "successdialog.h"

// Calls PinCheck and CommonTool directly. Only the result dialog is involved as a widget.
class PinRulesTest : public QObject {
    Q_OBJECT
private slots:
    // By the rows, 0 is empty and 4 is a run, all-equal characters or a constant step. 1 mixes
    // digits, lower and upper case, 2 uses two of those classes and 3 uses one.
    void checkPin_data() {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("strength");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("single character") << "7" << 4;
        QTest::newRow("ascending digits") << "345678" << 4;
        QTest::newRow("ascending digits wrapping") << "890123" << 4;
        QTest::newRow("descending digits") << "876543" << 4;
        QTest::newRow("equal characters") << "aaaaaa" << 4;
        QTest::newRow("equal digits") << "000000" << 4;
        QTest::newRow("letter run wrapping z to a") << "xyzabc" << 4;
        QTest::newRow("upper letter run") << "ABCDEF" << 4;
        QTest::newRow("descending letters") << "fedcba" << 4;
        // 9 followed by 11 keeps step 2, because the two-digit term is read as one number. "24681"
        // likewise ends in the 1 of 10.
        QTest::newRow("step 2 with two-digit term") << "357911" << 4;
        QTest::newRow("step 2 ending in 1 of 10") << "24681" << 4;
        QTest::newRow("step 3") << "147" << 4;
        QTest::newRow("step table 013579") << "013579" << 4;
        QTest::newRow("step table 197531") << "197531" << 4;
        QTest::newRow("step table 186420") << "186420" << 4;
        QTest::newRow("step table 975310") << "975310" << 4;
        QTest::newRow("step table 135791") << "135791" << 4;
        QTest::newRow("step table 024681") << "024681" << 4;
        QTest::newRow("step table 246810") << "246810" << 4;
        QTest::newRow("all three classes") << "Kq7mZ4" << 1;
        QTest::newRow("digits and lower case") << "q7w3e9" << 2;
        QTest::newRow("digits and upper case") << "Q7W3E9" << 2;
        QTest::newRow("lower and upper") << "qWzMkP" << 2;
        QTest::newRow("lower case only") << "qwzmkp" << 3;
        // Digits alone with no pattern fall in class 3. "135246" breaks its step between 5 and 2.
        QTest::newRow("digits in no order") << "583920" << 3;
        QTest::newRow("digits with broken step") << "135246" << 3;
    }
    void checkPin() {
        QFETCH(QString, pin);
        QFETCH(int, strength);
        QCOMPARE(PinCheck::CheckPin(pin), strength);
    }

    // Both checks take a length and a char pointer. A single character counts as both serial and
    // stepped.
    void serialAndStep_data() {
        QTest::addColumn<QByteArray>("s");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<bool>("step");
        QTest::newRow("short") << QByteArray("1") << true << true;
        // A run that wraps from 9 to 0 is serial but not reported as a step, so runs and steps are
        // separate checks.
        QTest::newRow("digit run") << QByteArray("901234") << true << false;
        QTest::newRow("letter run") << QByteArray("klmnop") << true << false;
        QTest::newRow("mixed") << QByteArray("a1b2c3") << false << false;
        QTest::newRow("step 4") << QByteArray("048") << false << true;
        QTest::newRow("step 4 two-digit") << QByteArray("481216") << false << true;
        // A letter after the step sequence fails both checks.
        QTest::newRow("letter after step") << QByteArray("135a") << false << false;
        QTest::newRow("no step") << QByteArray("583920") << false << false;
    }
    void serialAndStep() {
        QFETCH(QByteArray, s);
        QFETCH(bool, serial);
        QFETCH(bool, step);
        QCOMPARE(PinCheck::IsSerialArray(s.size(), s.constData()), serial);
        QCOMPARE(PinCheck::IsSameStepNum(s.size(), s.constData()), step);
    }

    void judgePasswordNotMatchRule() {
        QLineEdit good, simple, empty;
        good.setText(QStringLiteral("583920"));
        simple.setText(QStringLiteral("111111"));
        SuccessDialog result;
        CommonTool* tool = CommonTool::getInstance();
        // With a good PIN and an empty field, the check returns false and leaves the result dialog
        // hidden.
        QVERIFY(!tool->judgePasswordNotMatchRule(SucDialog::Change, {&good, &empty}, &result));
        QVERIFY(!result.isVisible());
        // "111111" breaks the rule, so the check returns true and shows the too-simple message.
        QVERIFY(tool->judgePasswordNotMatchRule(SucDialog::Change, {&good, &simple}, &result));
        QVERIFY(result.isVisible());
        QCOMPARE(result.message(), QStringLiteral("密码过于简单，需重新设置"));
    }
};

QTEST_MAIN(PinRulesTest)
#include "pinrules_test.moc"
