// The user-interface language: kept in a small settings file that the key manager and the
// pinpad dialogs library share, and the pinpad dialogs' translations. The same code is
// compiled into both deliverables. Used from the GUI thread only.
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

class MultiLanguageTool {
public:
    static const LanguageSet* languageSetList;
    static int languageSetCount();

    static QString languageIniPath;  // set on first use: <install dir>/.ORBAKeysteadLanguage.ini
    static unsigned int dwLangID;
    static QApplication* pinPadWebPa;
    static QTranslator* pPinpadTranslator;
    static QTranslator* pPinpadTranslator_s;

    static QString getLanguageAbbreviationFromIndex(int index);
    static QString getLanguageAbbreviationFromLangID(unsigned int id);
    static QString getSystemLanguageAbbreviation();
    static void setLanguageComboBoxValues(QComboBox* box);
    static QString getLanguageIni();
    static void setLanguageIni(const QString& value);

    static void installPinpadTranslator(QApplication* app, const QString& pattern, const QString& abbreviation);
    static void installPinpadTranslatorFromWeb(QApplication* app, const QString& pattern);
    static void installPinpadTranslatorFromManager(QApplication* app, const QString& pattern);
    static void removePinpadTranslator(QApplication* app);

    static void setPinPadLanguageParam(const unsigned int* id);
    static void setPinPadWebApplication(QApplication* app);
    static QApplication* getPinPadWebApplication();

    // The settings file in the current installation directory.
    static QString languageIniFile();
};
