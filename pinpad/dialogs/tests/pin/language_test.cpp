// The dialogs' translation: compiled into the library's resources and installed through
// the language helper with the language id of the pinpad requests (Pinpad_Param).
#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTranslator>

#include "multilanguagetool.h"
#include "pinpad_api.h"

class DialogsLanguageTest : public QObject {
    Q_OBJECT
private slots:
    void translationFromTheLibrarysResources() {
        const QString pattern = QStringLiteral(":/language/main_widget_%1.qm");
        QVERIFY(QFile::exists(pattern.arg(QStringLiteral("zh_CN"))));
        uint32_t id = 0x409;  // no entry of its own: the table's first language
        Pinpad_Param(&id);
        QCOMPARE(MultiLanguageTool::pinPadLanguageId(), 0x409u);
        MultiLanguageTool::installPinpadTranslatorFromWeb(qApp, pattern);
        QVERIFY(MultiLanguageTool::pinpadTranslator());
        QVERIFY(!MultiLanguageTool::pinpadTranslator()->isEmpty());
        QCOMPARE(QCoreApplication::translate("Dialog", "验证UKey密码"), QStringLiteral("验证UKey密码"));
        MultiLanguageTool::removePinpadTranslator(qApp);
        QVERIFY(!MultiLanguageTool::pinpadTranslator());
        Pinpad_Param(nullptr);  // ignored
        QCOMPARE(MultiLanguageTool::pinPadLanguageId(), 0x409u);
    }
};

QTEST_MAIN(DialogsLanguageTest)
#include "language_test.moc"
