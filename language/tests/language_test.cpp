// The language helper: the shared settings file, the table lookups and the installed
// translations (a sample translation of this test's own).
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QTest>
#include <QTranslator>

#include "kavra/test/keysim_fixture.h"
#include "multilanguagetool.h"

// Every slot works on the static state of MultiLanguageTool. lookups puts the pinpad language id
// back to 0, and each slot removes the translators it installed, so later slots start from the
// defaults.
class LanguageTest : public QObject {
    Q_OBJECT
private slots:
    void settingsFile() {
        kavra::test::TempDir dir("kavra-lang-");
        // The test expects languageIniFile to follow KAVRA_INSTALL_DIR on every call; the old
        // value is put back at the end.
        const QByteArray old = qgetenv("KAVRA_INSTALL_DIR");
        qputenv("KAVRA_INSTALL_DIR", QByteArray::fromStdString(dir.path()));
        // A fresh directory holds no settings file, so the result is empty as long as no user
        // copy, which is read first, holds a value.
        QCOMPARE(MultiLanguageTool::getLanguageIni(), QString());
        MultiLanguageTool::setLanguageIni(QStringLiteral("zh_CN"));
        const QString file = QString::fromStdString(dir.path() + "/.ORBAKeysteadLanguage.ini");
        QCOMPARE(MultiLanguageTool::languageIniFile(), file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        // QSettings stores the key "Language/Current" as group Language, key Current.
        QVERIFY(text.contains("[Language]"));
        QVERIFY(text.contains("Current=zh_CN"));
        // The second write replaces the first. A user copy that exists is updated too, so the read
        // sees en_US either way.
        MultiLanguageTool::setLanguageIni(QStringLiteral("en_US"));
        QCOMPARE(MultiLanguageTool::getLanguageIni(), QStringLiteral("en_US"));
        qputenv("KAVRA_INSTALL_DIR", old);
    }

    void lookups() {
        // The table holds one entry, so every lookup below falls back to it: out-of-range indexes,
        // unknown ids and a LANG without zh_CN all give zh_CN.
        QCOMPARE(MultiLanguageTool::languageSetCount(), 1);
        QCOMPARE(MultiLanguageTool::languageSetList[0].secondCode, 0x804u);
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
        // Items carry display names only, with no item data.
        QVERIFY(!box.itemData(0).isValid());
        // The pinpad id starts at the first entry's langId, 0.
        QCOMPARE(MultiLanguageTool::pinPadLanguageId(), 0u);
        unsigned id = 7;
        MultiLanguageTool::setPinPadLanguageParam(&id);
        QCOMPARE(MultiLanguageTool::pinPadLanguageId(), 7u);
        MultiLanguageTool::setPinPadLanguageParam(nullptr);  // ignored
        QCOMPARE(MultiLanguageTool::pinPadLanguageId(), 7u);
        id = 0;
        // Put back to 0 so later slots see the default id.
        MultiLanguageTool::setPinPadLanguageParam(&id);
        MultiLanguageTool::setPinPadWebApplication(qApp);
        QCOMPARE(MultiLanguageTool::getPinPadWebApplication(), qApp);
    }

    void translations() {
        const QString pattern = QStringLiteral(":/language/sample_%1.qm");
        QVERIFY(QFile::exists(pattern.arg(QStringLiteral("zh_CN"))));
        // Before anything is installed, the source text comes back unchanged.
        QCOMPARE(QCoreApplication::translate("LanguageTest", "Cancel"), QStringLiteral("Cancel"));
        // The current id 0 maps to zh_CN, whose sample translation is in the resources.
        MultiLanguageTool::installPinpadTranslatorFromWeb(qApp, pattern);
        QVERIFY(MultiLanguageTool::pinpadTranslator());
        QVERIFY(!MultiLanguageTool::pinpadTranslator()->isEmpty());
        QCOMPARE(QCoreApplication::translate("LanguageTest", "Cancel"), QStringLiteral("取消"));
        // No resource for en_US: an empty translator, source texts stay.
        MultiLanguageTool::installPinpadTranslator(qApp, pattern, QStringLiteral("en_US"));
        QVERIFY(MultiLanguageTool::secondPinpadTranslator());
        // An empty translator still takes the second place, keeping install and remove paired.
        QVERIFY(MultiLanguageTool::secondPinpadTranslator()->isEmpty());
        // Both places taken: a third is not kept.
        MultiLanguageTool::installPinpadTranslator(qApp, pattern, QStringLiteral("zh_CN"));
        // Removal empties the first place before the second. The zh_CN translator goes, and the
        // third was deleted at install, so only the empty en_US one is left and the source text
        // returns.
        MultiLanguageTool::removePinpadTranslator(qApp);
        QVERIFY(!MultiLanguageTool::pinpadTranslator());
        QVERIFY(MultiLanguageTool::secondPinpadTranslator());
        QCOMPARE(QCoreApplication::translate("LanguageTest", "Cancel"), QStringLiteral("Cancel"));
        // The second call empties the second place.
        MultiLanguageTool::removePinpadTranslator(qApp);
        QVERIFY(!MultiLanguageTool::secondPinpadTranslator());
        MultiLanguageTool::removePinpadTranslator(qApp);  // nothing left: harmless
    }

    // The key manager's choice picks the translation.
    void translationFromTheManagersChoice() {
        kavra::test::TempDir dir("kavra-lang-");
        const QByteArray old = qgetenv("KAVRA_INSTALL_DIR");
        qputenv("KAVRA_INSTALL_DIR", QByteArray::fromStdString(dir.path()));
        // The choice is written to the install directory's file.
        // installPinpadTranslatorFromManager reads it back through getLanguageIni, which prefers a
        // user copy if one holds a value.
        MultiLanguageTool::setLanguageIni(QStringLiteral("zh_CN"));
        MultiLanguageTool::installPinpadTranslatorFromManager(qApp, QStringLiteral(":/language/sample_%1.qm"));
        QCOMPARE(QCoreApplication::translate("LanguageTest", "Cancel"), QStringLiteral("取消"));
        // Removed so that no translator outlives this slot.
        MultiLanguageTool::removePinpadTranslator(qApp);
        QVERIFY(!MultiLanguageTool::pinpadTranslator());
        qputenv("KAVRA_INSTALL_DIR", old);
    }
};

// QTEST_MAIN creates the QApplication that qApp and the installed translators rely on.
QTEST_MAIN(LanguageTest)
#include "language_test.moc"
