// The language helper: the shared settings file, the table lookups and the pinpad
// translations from the library's resources.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QTest>
#include <QTranslator>

#include "kavra/test/keysim_fixture.h"
#include "multilanguagetool.h"

class LanguageTest : public QObject {
    Q_OBJECT
private slots:
    void settingsFile() {
        kavra::test::TempDir dir("kavra-lang-");
        const QByteArray old = qgetenv("KAVRA_INSTALL_DIR");
        qputenv("KAVRA_INSTALL_DIR", QByteArray::fromStdString(dir.path()));
        QCOMPARE(MultiLanguageTool::getLanguageIni(), QString());
        MultiLanguageTool::setLanguageIni(QStringLiteral("zh_CN"));
        const QString file = QString::fromStdString(dir.path() + "/.ORBAKeysteadLanguage.ini");
        QCOMPARE(MultiLanguageTool::languageIniPath, file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("[Language]"));
        QVERIFY(text.contains("Current=zh_CN"));
        MultiLanguageTool::setLanguageIni(QStringLiteral("en_US"));
        QCOMPARE(MultiLanguageTool::getLanguageIni(), QStringLiteral("en_US"));
        qputenv("KAVRA_INSTALL_DIR", old);
    }

    void lookups() {
        QCOMPARE(MultiLanguageTool::getLanguageAbbreviationFromIndex(0), QStringLiteral("zh_CN"));
        QCOMPARE(MultiLanguageTool::getLanguageAbbreviationFromIndex(-1), QStringLiteral("zh_CN"));
        QCOMPARE(MultiLanguageTool::getLanguageAbbreviationFromIndex(5), QStringLiteral("zh_CN"));
        QCOMPARE(MultiLanguageTool::getLanguageAbbreviationFromLangID(0), QStringLiteral("zh_CN"));
        QCOMPARE(MultiLanguageTool::getLanguageAbbreviationFromLangID(0x409), QStringLiteral("zh_CN"));
        const QByteArray old = qgetenv("LANG");
        qputenv("LANG", "en_US.UTF-8");
        QCOMPARE(MultiLanguageTool::getSystemLanguageAbbreviation(), QStringLiteral("zh_CN"));
        qputenv("LANG", old);
        QComboBox box;
        MultiLanguageTool::setLanguageComboBoxValues(&box);
        QCOMPARE(box.count(), 1);
        QCOMPARE(box.itemText(0), QStringLiteral("简体中文"));
        QVERIFY(!box.itemData(0).isValid());
        unsigned id = 7;
        MultiLanguageTool::setPinPadLanguageParam(&id);
        QCOMPARE(MultiLanguageTool::dwLangID, 7u);
        id = 0;
        MultiLanguageTool::setPinPadLanguageParam(&id);
        MultiLanguageTool::setPinPadWebApplication(qApp);
        QCOMPARE(MultiLanguageTool::getPinPadWebApplication(), qApp);
    }

    void translations() {
        const QString pattern = QStringLiteral(":/language/main_widget_%1.qm");
        QVERIFY(QFile::exists(pattern.arg(QStringLiteral("zh_CN"))));
        MultiLanguageTool::installPinpadTranslatorFromWeb(qApp, pattern);
        QVERIFY(MultiLanguageTool::pPinpadTranslator);
        QVERIFY(!MultiLanguageTool::pPinpadTranslator->isEmpty());
        QCOMPARE(QCoreApplication::translate("Dialog", "验证UKey密码"), QStringLiteral("验证UKey密码"));
        // No resource for en_US: an empty translator, source texts stay.
        MultiLanguageTool::installPinpadTranslator(qApp, pattern, QStringLiteral("en_US"));
        QVERIFY(MultiLanguageTool::pPinpadTranslator_s);
        QVERIFY(MultiLanguageTool::pPinpadTranslator_s->isEmpty());
        MultiLanguageTool::removePinpadTranslator(qApp);
        QVERIFY(!MultiLanguageTool::pPinpadTranslator);
        QVERIFY(MultiLanguageTool::pPinpadTranslator_s);
        MultiLanguageTool::removePinpadTranslator(qApp);
        QVERIFY(!MultiLanguageTool::pPinpadTranslator_s);
        MultiLanguageTool::removePinpadTranslator(qApp);  // nothing left: harmless
    }
};

QTEST_MAIN(LanguageTest)
#include "language_test.moc"
