#include "multilanguagetool.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>

#include "kavra/settings.h"

namespace {

const LanguageSet kLanguages[] = {
    {QStringLiteral("简体中文"), QStringLiteral("zh_CN"), 0, 0x804},
};
constexpr int kLanguageCount = sizeof kLanguages / sizeof kLanguages[0];
constexpr const char* kLanguageIniName = ".ORBAKeysteadLanguage.ini";

// What the pinpad dialogs' requests set and the translators they installed (GUI thread).
struct State {
    unsigned int langId = kLanguages[0].langId;
    QApplication* webApplication = nullptr;
    QTranslator* translator = nullptr;
    QTranslator* secondTranslator = nullptr;
};

State& TheState() {
    static State state;
    return state;
}

}  // namespace

const LanguageSet* const MultiLanguageTool::languageSetList = kLanguages;

int MultiLanguageTool::languageSetCount() { return kLanguageCount; }

QString MultiLanguageTool::languageIniFile() {
    // Follows the installation directory setting on every call, so tests can move it.
    return QString::fromStdString(kavra::InstallPath(kLanguageIniName));
}

QString MultiLanguageTool::getLanguageAbbreviationFromIndex(int index) {
    if (index >= 0 && index < kLanguageCount) return languageSetList[index].abbreviation;
    return languageSetList[0].abbreviation;
}

QString MultiLanguageTool::getLanguageAbbreviationFromLangID(unsigned int id) {
    for (int i = 0; i < kLanguageCount; ++i)
        if (languageSetList[i].langId == id) return languageSetList[i].abbreviation;
    return languageSetList[0].abbreviation;
}

QString MultiLanguageTool::getSystemLanguageAbbreviation() {
    const QString lang = qEnvironmentVariable("LANG");
    for (int i = 0; i < kLanguageCount; ++i)
        if (lang.contains(languageSetList[i].abbreviation, Qt::CaseSensitive)) return languageSetList[i].abbreviation;
    return languageSetList[0].abbreviation;
}

void MultiLanguageTool::setLanguageComboBoxValues(QComboBox* box) {
    if (!box) return;
    for (int i = 0; i < kLanguageCount; ++i) box->addItem(languageSetList[i].displayName);
}

// The user's own copy, used when the installation directory cannot be written:
// "$XDG_CONFIG_HOME/com.crv.orba/.ORBAKeysteadLanguage.ini" (as inifile.ini).
static QString userLanguageIniFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/com.crv.orba/") +
           QString::fromLatin1(kLanguageIniName);
}

static bool writeLanguage(const QString& path, const QString& value) {
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QStringLiteral("Language/Current"), value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QString MultiLanguageTool::getLanguageIni() {
    // The user's own choice first, then the installation's.
    for (const QString& path : {userLanguageIniFile(), languageIniFile()}) {
        if (!QFileInfo::exists(path)) continue;
        const QString value = QSettings(path, QSettings::IniFormat).value(QStringLiteral("Language/Current")).toString();
        if (!value.isEmpty()) return value;
    }
    return QString();
}

void MultiLanguageTool::setLanguageIni(const QString& value) {
    const QString user = userLanguageIniFile();
    // The installation directory is not writable for this user: the choice is kept per
    // user. A user copy that exists is kept up to date, since it is read first.
    if (!writeLanguage(languageIniFile(), value) || QFileInfo::exists(user)) {
        QDir().mkpath(QFileInfo(user).absolutePath());
        writeLanguage(user, value);
    }
}

void MultiLanguageTool::installPinpadTranslator(QApplication* /*app*/, const QString& pattern,
                                                const QString& abbreviation) {
    State& s = TheState();
    auto* translator = new QTranslator;
    // A translation that cannot be loaded leaves the source texts; installing the empty
    // translator is harmless and keeps install and remove paired.
    translator->load(pattern.arg(abbreviation));
    QCoreApplication::installTranslator(translator);
    if (!s.translator)
        s.translator = translator;
    else if (!s.secondTranslator)
        s.secondTranslator = translator;
    else {
        // Both places taken: nothing could remove a third one later.
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

void MultiLanguageTool::installPinpadTranslatorFromWeb(QApplication* app, const QString& pattern) {
    installPinpadTranslator(app, pattern, getLanguageAbbreviationFromLangID(TheState().langId));
}

void MultiLanguageTool::installPinpadTranslatorFromManager(QApplication* app, const QString& pattern) {
    installPinpadTranslator(app, pattern, getLanguageIni());
}

void MultiLanguageTool::removePinpadTranslator(QApplication* /*app*/) {
    State& s = TheState();
    QTranslator** slot = s.translator ? &s.translator : (s.secondTranslator ? &s.secondTranslator : nullptr);
    if (!slot) return;
    if (QCoreApplication::instance()) QCoreApplication::removeTranslator(*slot);
    delete *slot;
    *slot = nullptr;
}

void MultiLanguageTool::setPinPadLanguageParam(const unsigned int* id) {
    if (id) TheState().langId = *id;
}

unsigned int MultiLanguageTool::pinPadLanguageId() { return TheState().langId; }

void MultiLanguageTool::setPinPadWebApplication(QApplication* app) { TheState().webApplication = app; }

QApplication* MultiLanguageTool::getPinPadWebApplication() { return TheState().webApplication; }

const QTranslator* MultiLanguageTool::pinpadTranslator() { return TheState().translator; }

const QTranslator* MultiLanguageTool::secondPinpadTranslator() { return TheState().secondTranslator; }
