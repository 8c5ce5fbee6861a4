// The user-interface language: kept in a small settings file that the key manager and the
// pinpad dialogs library share, and the pinpad dialogs' translations. A library of its own
// (kavra_multilanguage) that both link. Used from the GUI thread only.
#pragma once

#include <QString>

class QApplication;
class QComboBox;
class QTranslator;

struct LanguageSet {
    QString displayName;
    QString abbreviation;
    unsigned int langId;
    unsigned int secondCode;  // not read by the key manager
};

// Every member is a static function; the state (the language id of the pinpad requests,
// the installed translators, the application) is private to the library.
class MultiLanguageTool {
public:
    // The language table: languageSetCount() entries.
    static const LanguageSet* const languageSetList;
    static int languageSetCount();

    static QString getLanguageAbbreviationFromIndex(int index);
    static QString getLanguageAbbreviationFromLangID(unsigned int id);
    static QString getSystemLanguageAbbreviation();
    static void setLanguageComboBoxValues(QComboBox* box);
    static QString getLanguageIni();
    static void setLanguageIni(const QString& value);

    // The QApplication arguments are not used.
    static void installPinpadTranslator(QApplication* app, const QString& pattern, const QString& abbreviation);
    static void installPinpadTranslatorFromWeb(QApplication* app, const QString& pattern);
    static void installPinpadTranslatorFromManager(QApplication* app, const QString& pattern);
    static void removePinpadTranslator(QApplication* app);

    static void setPinPadLanguageParam(const unsigned int* id);
    static unsigned int pinPadLanguageId();
    static void setPinPadWebApplication(QApplication* app);
    static QApplication* getPinPadWebApplication();

    // The translators installed by installPinpadTranslator, first and second place (null
    // when empty).
    static const QTranslator* pinpadTranslator();
    static const QTranslator* secondPinpadTranslator();

    // The settings file ".ORBAKeysteadLanguage.ini" in the current installation directory.
    static QString languageIniFile();
};
