// "inifile.ini": the banking-client prompts' remembered choices, shared with other
// programs, and the writer lock "IniFileLock.lock" that serialises writes between
// processes (fcntl write lock on the whole file, created with mode 0666).
//
// Where the file lives: "<install dir>inifile.ini" when that file (or, while it does not
// exist, the installation directory) is writable for this user. Otherwise the choice is
// written to the user's own copy "$XDG_CONFIG_HOME/com.crv.orba/inifile.ini" (default
// ~/.config/...). Reading a key looks at the user's copy first, then at the installation
// directory's file, so a choice written in either place is read back.
// The lock file lives in the user's own runtime directory (kavra::UserRuntimePath).
#pragma once

#include <QString>

class IniFileSettings {
public:
    enum class WriteResult {
        Written,
        LockHeld,         // another process holds the write lock: nothing written
        LockUnavailable,  // the lock file cannot be opened: nothing written
        WriteFailed,      // neither file could be written
    };

    static constexpr const char* kDownClientKey = "/OpenDwonClientWeb/status";
    static constexpr const char* kOpenClientKey = "/OpenClient/status";

    // Takes the writer lock without waiting and writes key=value.
    static WriteResult writeValue(const QString& key, const QString& value);
    // The stored value, empty when none.
    static QString readValue(const QString& key);

    static QString installFilePath();   // "<install dir>inifile.ini"
    static QString userFilePath();      // the per-user copy
    static QString writableFilePath();  // where writeValue writes
    static QString lockFilePath();      // "<runtime dir>/IniFileLock.lock"
};
