/*
 * Reads and writes single keys of the shared ini file, one key per call. writeValue takes a
 * WriterLock without waiting, picks the installation file or the user's copy by a permission
 * check, and falls back to the user's copy when the chosen write fails. The lock is released only
 * when writeValue returns, after QSettings has synced. readValue takes no lock and returns the
 * first file that stores the key.
 */
#include "inifilesettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "kavra/settings.h"
#include "kavra/user_dirs.h"

namespace {

// One name serves both the installation file and the user's copy, so the two paths differ only in
// directory.
constexpr const char* kFileName = "inifile.ini";

// The writer lock, held from construction to destruction when it could be taken.
class WriterLock {
public:
    // Opens the lock file, creating it when needed; O_NOFOLLOW refuses a symbolic link as the last
    // path part. The zeroed flock has l_start 0 and l_len 0, which covers the whole file. F_SETLK
    // fails at once instead of waiting. When it fails, F_GETLK reports whether another process
    // holds a conflicting write lock, and held_ is set only in that case.
    WriterLock() {
        kavra::PrepareUserRuntimeDir();  // the lock is the user's own
        const std::string path = IniFileSettings::lockFilePath().toStdString();
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) return;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_SETLK, &fl) == 0) {
            locked_ = true;
            return;
        }
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK) held_ = true;
    }
    // The lock is released explicitly only when this object took it. The descriptor is closed in
    // every case where open succeeded.
    ~WriterLock() {
        if (fd_ < 0) return;
        if (locked_) {
            struct flock fl {};
            fl.l_type = F_UNLCK;
            fl.l_whence = SEEK_SET;
            ::fcntl(fd_, F_SETLK, &fl);
        }
        ::close(fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // False when the lock file could not be opened or created.
    bool opened() const { return fd_ >= 0; }
    // True only when the probe saw another process's write lock.
    bool heldElsewhere() const { return held_; }

private:
    int fd_ = -1;
    bool locked_ = false;
    bool held_ = false;
};

// Creates the parent directory first so QSettings can create the file. sync() forces the write
// now, so status() reflects whether the file could actually be written; only NoError counts as
// success.
bool WriteTo(const QString& path, const QString& key, const QString& value) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// An existing file is judged by its own write permission. A missing file is judged by its
// directory, where it would be created. access() checks with the real user and group ids.
bool Writable(const QString& path) {
    const QByteArray file = QFile::encodeName(path);
    if (::access(file.constData(), F_OK) == 0) return ::access(file.constData(), W_OK) == 0;
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    return ::access(dir.constData(), W_OK) == 0;
}

}  // namespace

QString IniFileSettings::installFilePath() {
    return QString::fromStdString(kavra::InstallPath(kFileName));
}

// The per-user copy lives in a fixed subdirectory of the generic config location, for example
// ~/.config/com.crv.orba/inifile.ini by default.
QString IniFileSettings::userFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/com.crv.orba/") + QString::fromLatin1(kFileName);
}

// Chooses the installation file only when Writable says this user could write it; otherwise the
// user's copy.
QString IniFileSettings::writableFilePath() {
    const QString install = installFilePath();
    return Writable(install) ? install : userFilePath();
}

QString IniFileSettings::lockFilePath() {
    return QString::fromStdString(kavra::UserRuntimePath("IniFileLock.lock"));
}

// A lock file that cannot be opened and a lock held by another process both return before any file
// is touched. When writableFilePath already chose the user's copy and that write fails, no second
// attempt is made.
IniFileSettings::WriteResult IniFileSettings::writeValue(const QString& key, const QString& value) {
    WriterLock lock;
    if (!lock.opened()) return WriteResult::LockUnavailable;
    if (lock.heldElsewhere()) return WriteResult::LockHeld;
    const QString first = writableFilePath();
    if (WriteTo(first, key, value)) return WriteResult::Written;
    // The installation directory looked writable but was not (read-only mount and the like).
    if (first != userFilePath() && WriteTo(userFilePath(), key, value)) return WriteResult::Written;
    return WriteResult::WriteFailed;
}

// The user's copy is read first, so a key stored in both files returns the user's value. Files
// that do not exist are skipped without opening QSettings. The result is an empty QString when
// neither file has the key.
QString IniFileSettings::readValue(const QString& key) {
    for (const QString& path : {userFilePath(), installFilePath()}) {
        if (!QFileInfo::exists(path)) continue;
        QSettings settings(path, QSettings::IniFormat);
        const QVariant v = settings.value(key);
        if (v.isValid()) return v.toString();
    }
    return {};
}
