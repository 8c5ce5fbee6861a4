// End to end: a signature that the virtual key wants confirmed, made through the token
// library in this process. No pinpad daemon runs, so the token library's confirmation
// path loads the real dialogs library from the installation directory (the build's bin)
// and its confirmation dialog polls the virtual key until the key's OK or C is pressed
// through the key service's admin interface.
#include <QLabel>
#include <QtTest>

#include <vector>

#include "dialogtestutil.h"
#include "kavra/secrets.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_keys.h"
#include "kavra/token_pin.h"

using dialogtest::WhenModal;
using kavra::test::KeyOptions;
using kavra::test::KeySim;

class ConfirmKeySimTest : public QObject {
    Q_OBJECT
private slots:
    void signatureConfirmedInTheDialog_data();
    void signatureConfirmedInTheDialog();
};

void ConfirmKeySimTest::signatureConfirmedInTheDialog_data() {
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("expected");
    QTest::newRow("OK on the key") << true << 0u;
    QTest::newRow("C on the key") << false << 0xFFFFFF9Cu;
}

void ConfirmKeySimTest::signatureConfirmedInTheDialog() {
    QFETCH(bool, ok);
    QFETCH(uint, expected);
    qputenv("KAVRA_DIALOG_TIME_SCALE", "1");  // real 500 ms polls and the 60 s countdown
    KeySim sim;
    KeyOptions options;
    options.confirm = "sign";
    const uint32_t slot = sim.createAndInsert(options);
    const std::string pin = kavra::secrets::DefaultUserPin();
    QCOMPARE(KavraT_Login(slot, 2, reinterpret_cast<const uint8_t*>(pin.data()), uint32_t(pin.size())), 0u);
    uint32_t number = 0;
    QCOMPARE(KavraT_GeneratePairKey(slot, &number, 1024, nullptr, 0), 0u);

    QString title, second, time;
    int pressedAfterMs = -1;
    QElapsedTimer clock;
    WhenModal(QStringLiteral("ConfirmDialog"), [&](QWidget* w) {
        title = w->findChild<QLabel*>(QStringLiteral("confirmTitleLabel"))->text();
        second = w->findChild<QLabel*>(QStringLiteral("confirmSecondLabel"))->text();
        time = w->findChild<QLabel*>(QStringLiteral("confirmTimeLabel"))->text();
        // Let the dialog poll the waiting key a few times, then press the key's button.
        QTimer::singleShot(1600, [&sim, slot, ok, &pressedAfterMs, &clock] {
            pressedAfterMs = int(clock.elapsed());
            sim.press(slot, ok);
        });
    }, 30000);
    clock.start();
    const std::vector<uint8_t> message(64, 's');
    std::vector<uint8_t> sig(256);
    uint32_t len = uint32_t(sig.size());
    const uint32_t r = KavraT_RsaSign(slot, number, KAVRA_SIGN_SHA256, message.data(), uint32_t(message.size()),
                                      sig.data(), &len);
    qputenv("KAVRA_DIALOG_TIME_SCALE", "0.02");
    QVERIFY2(pressedAfterMs >= 0, "the confirmation dialog never came up");
    QCOMPARE(title, QStringLiteral("验证UKey密码"));
    QCOMPARE(second, QStringLiteral("交易中，请核对UKey上显示的信息"));
    QVERIFY(time.endsWith(QStringLiteral("秒")));
    QCOMPARE(r, uint32_t(expected));
    if (ok) QCOMPARE(len, 128u);
}

QTEST_MAIN(ConfirmKeySimTest)
#include "confirm_keysim_test.moc"
