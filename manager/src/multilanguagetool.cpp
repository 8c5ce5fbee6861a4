/*
 * Maps between the entries of a fixed language table (display name, abbreviation, numeric id) and
 * keeps the chosen abbreviation in an INI file in the installation directory, under
 * Language/Current, through QSettings. Each lookup falls back to the first table entry when the
 * index, the id or LANG gives no match, so callers always get an abbreviation from the table. The
 * pinpad translator helpers build a file name from a pattern and an abbreviation and install the
 * translator on the application. Each translator is kept in one of two static places so
 * removePinpadTranslator can later remove and delete it. The Web variant takes the language from
 * dwLangID, which setPinPadLanguageParam sets; the Manager variant takes it from the INI file.
 */
#include "multilanguagetool.h"

#include <QApplication>
#include <QComboBox>
#include <QSettings>
#include <QTranslator>

#include "kavra/settings.h"

namespace {
// kLanguageCount below is derived from this array's size, so the lookups and the combo box follow
// any row added here.
const LanguageSet kLanguages[] = {
    {QStringLiteral("简体中文"), QStringLiteral("zh_CN"), 0, 0x804},
};
constexpr int kLanguageCount = sizeof kLanguages / sizeof kLanguages[0];
constexpr const char* kLanguageIniName = ".ORBAKeysteadLanguage.ini";
}  // namespace

// dwLangID starts as the first entry's id, so installPinpadTranslatorFromWeb run before any
// setPinPadLanguageParam call uses the first language.
const LanguageSet* MultiLanguageTool::languageSetList = kLanguages;
QString MultiLanguageTool::languageIniPath;
unsigned int MultiLanguageTool::dwLangID = kLanguages[0].langId;
// Only the setter and getter at the end of this file touch it.
QApplication* MultiLanguageTool::pinPadWebPa = nullptr;
// The two places installPinpadTranslator fills in order; null means the place is free.
QTranslator* MultiLanguageTool::pPinpadTranslator = nullptr;
QTranslator* MultiLanguageTool::pPinpadTranslator_s = nullptr;

int MultiLanguageTool::languageSetCount() { return kLanguageCount; }

QString MultiLanguageTool::languageIniFile() {
    // Follows the installation directory setting on every call, so tests can move it.
    languageIniPath = QString::fromStdString(kavra::InstallPath(kLanguageIniName));
    return languageIniPath;
}

QString MultiLanguageTool::getLanguageAbbreviationFromIndex(int index) {
    // Out-of-range indexes, including -1 or any negative one, give the first entry's abbreviation.
    if (index >= 0 && index < kLanguageCount) return languageSetList[index].abbreviation;
    return languageSetList[0].abbreviation;
}

// Linear search by id; an unknown id gives the first entry's abbreviation.
QString MultiLanguageTool::getLanguageAbbreviationFromLangID(unsigned int id) {
    for (int i = 0; i < kLanguageCount; ++i)
        if (languageSetList[i].langId == id) return languageSetList[i].abbreviation;
    return languageSetList[0].abbreviation;
}

QString MultiLanguageTool::getSystemLanguageAbbreviation() {
    // Case-sensitive substring match against LANG: LANG=zh_CN.UTF-8 contains zh_CN and matches,
    // while an unset LANG reads as empty and falls through to the first entry.
    const QString lang = qEnvironmentVariable("LANG");
    for (int i = 0; i < kLanguageCount; ++i)
        if (lang.contains(languageSetList[i].abbreviation, Qt::CaseSensitive)) return languageSetList[i].abbreviation;
    return languageSetList[0].abbreviation;
}

void MultiLanguageTool::setLanguageComboBoxValues(QComboBox* box) {
    if (!box) return;
    // Items are appended in table order, so combo item i matches
    // getLanguageAbbreviationFromIndex(i); a null box is ignored.
    for (int i = 0; i < kLanguageCount; ++i) box->addItem(languageSetList[i].displayName);
}

QString MultiLanguageTool::getLanguageIni() {
    QSettings settings(languageIniFile(), QSettings::IniFormat);
    // A missing file or key gives an empty string, which matches no abbreviation.
    return settings.value(QStringLiteral("Language/Current")).toString();
}

void MultiLanguageTool::setLanguageIni(const QString& value) {
    QSettings settings(languageIniFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Language/Current"), value);
    // Flushes at once instead of leaving the write to the QSettings destructor.
    settings.sync();
}

void MultiLanguageTool::installPinpadTranslator(QApplication* /*app*/, const QString& pattern,
                                                const QString& abbreviation) {
    // The pattern takes the abbreviation through %1, e.g. ":/pinpad_%1.qm" with zh_CN gives
    // ":/pinpad_zh_CN.qm".
    auto* translator = new QTranslator;
    // A translation that cannot be loaded leaves the source texts; installing the empty
    // translator is harmless and keeps install and remove paired.
    translator->load(pattern.arg(abbreviation));
    QCoreApplication::installTranslator(translator);
    // The first free place takes the translator, so at most two are held at once.
    if (!pPinpadTranslator)
        pPinpadTranslator = translator;
    else if (!pPinpadTranslator_s)
        pPinpadTranslator_s = translator;
    else {
        // Both places taken: nothing could remove a third one later.
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

void MultiLanguageTool::installPinpadTranslatorFromWeb(QApplication* app, const QString& pattern) {
    installPinpadTranslator(app, pattern, getLanguageAbbreviationFromLangID(dwLangID));
}

void MultiLanguageTool::installPinpadTranslatorFromManager(QApplication* app, const QString& pattern) {
    installPinpadTranslator(app, pattern, getLanguageIni());
}

void MultiLanguageTool::removePinpadTranslator(QApplication* /*app*/) {
    // The first place is emptied before the second, so after two installs the translator installed
    // first is removed first.
    QTranslator** slot = pPinpadTranslator ? &pPinpadTranslator : (pPinpadTranslator_s ? &pPinpadTranslator_s : nullptr);
    if (!slot) return;
    // The translator is removed only while an application object exists, but it is deleted and its
    // place cleared either way, ready for the next install.
    if (QCoreApplication::instance()) QCoreApplication::removeTranslator(*slot);
    delete *slot;
    *slot = nullptr;
}

void MultiLanguageTool::setPinPadLanguageParam(const unsigned int* id) {
    // A null pointer leaves the current id unchanged.
    if (id) dwLangID = *id;
}

void MultiLanguageTool::setPinPadWebApplication(QApplication* app) { pinPadWebPa = app; }

QApplication* MultiLanguageTool::getPinPadWebApplication() { return pinPadWebPa; }
