// The library's dispatching entry points and small exported calls. None lets an
// exception out: every body runs inside RunWithApplication or a catch-all.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTextStream>

#include "confirmgui.h"
#include "guiapp.h"
#include "multilanguagetool.h"
#include "pinpad_api.h"

using namespace kavra::dialogs;

namespace {

uint32_t SaveText(const char* text) {
    return RunWithApplication([&]() -> uint32_t {
        const QString name = QFileDialog::getSaveFileName(nullptr, QStringLiteral("保存文件"), QDir::currentPath());
        if (name.isEmpty()) return 0;
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return 0;
        QTextStream out(&file);
        if (text) out << QString::fromLocal8Bit(text);
        return 1;
    });
}

}  // namespace

PINPAD_EXPORT uint32_t Run() {
    try {
        if (QCoreApplication::instance()) return 0;
        return DisplayUsable() ? 0 : kGeneralFailure;
    } catch (...) {
        return kGeneralFailure;
    }
}

PINPAD_EXPORT uint32_t Pinpad_Indicator(void* /*reserved*/, void* callback, tagPADKEYINFO* keyInfo,
                                        tagPADPARAM* param) {
    if (!callback || !param) return kGeneralFailure;
    switch (param->nUseType) {
        case PAD_USE_TYPE_VERIFYPIN: return VerifyPinEnc(callback, keyInfo, param);
        case PAD_USE_TYPE_CHANGEPIN: return ChangePinEnc(callback, keyInfo, param);
        case PAD_USE_TYPE_INITDEV: return InitDevEnc(callback, keyInfo, param);
        case PAD_USE_TYPE_SETPIN: return SetPinEnc(callback, keyInfo, param);
        case PAD_USE_TYPE_SETUPUKEY: return SetUpUKey(callback, keyInfo, param);
        case PAD_USE_TYPE_DOWNCLIENT: return DownClient(callback, keyInfo, param);
        case PAD_USE_TYPE_OPENCLIENT: return OpenClient(callback, keyInfo, param);
        case PAD_USE_TYPE_OKPROMPT: return OKPrompt();
        case PAD_USE_TYPE_FAILPROMPT: return FAILPrompt();
        case PAD_USE_TYPE_REMOVECERTOK: return RemoveCertOKPrompt();
        case PAD_USE_TYPE_REMOVECERTFAIL: return RemoveCertFAILPrompt();
        case PAD_USE_TYPE_REMOVECERTCANCEL: return RemoveCertCancelPrompt();
        default: return kGeneralFailure;
    }
}

PINPAD_EXPORT uint32_t Pinpad_CreateKeyEx(uint32_t handle, void* callback, tagPADKEYINFO* keyInfo,
                                          tagPADPARAM* param, uint32_t kind) {
    if (!callback || !param) return kGeneralFailure;
    if (kind >= CONFIRM_SIGN_INFO_FIRST && kind <= CONFIRM_SIGN_INFO_LAST)
        return VerifySignInfoEnc(handle, callback, keyInfo, param);
    if (kind == CONFIRM_OPEN_KEYSTEAD) return OpenKeystead();
    if (kind == CONFIRM_BUTTON) return ConfirmEnc(handle, callback, keyInfo, param);
    return kGeneralFailure;  // 101 to 199 and everything else
}

PINPAD_EXPORT void Pinpad_Param(uint32_t* languageId) {
    MultiLanguageTool::setPinPadLanguageParam(languageId);
}

PINPAD_EXPORT uint32_t Pinpad_SaveFile(char* text) { return SaveText(text); }

PINPAD_EXPORT uint32_t SaveLog(void* text) { return SaveText(static_cast<const char*>(text)); }

PINPAD_EXPORT uint32_t Pinpad_NSChooseFile(char* path) {
    if (!path) return 0;
    return RunWithApplication([&]() -> uint32_t { return ConfirmGui::OpenFileDialg(path); });
}

PINPAD_EXPORT uint32_t MessageEnc(uint32_t, _ST_MSGBOX*) { return 0; }
PINPAD_EXPORT uint32_t VerifySignInfo(uint32_t, uint8_t*, uint32_t) { return 0; }
PINPAD_EXPORT uint32_t SetLanguage(void*, uint32_t) { return 0; }
