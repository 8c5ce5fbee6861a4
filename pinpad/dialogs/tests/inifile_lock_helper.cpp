// A second process for the settings-file tests:
//   hold          takes the writer lock, prints "locked", keeps it until stdin closes
//   read KEY      prints the stored value of KEY
//   write KEY V   writes KEY=V under the lock, prints the outcome (0 written, 1 lock held,
//                 2 lock file unavailable, 3 write failed)
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>

#include "inifilesettings.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) {
        const QByteArray path = QFile::encodeName(IniFileSettings::lockFilePath());
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return 2;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLKW, &fl) != 0) return 3;
        std::printf("locked\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        ::close(fd);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0) {
        std::printf("%s", IniFileSettings::readValue(QString::fromLocal8Bit(argv[2])).toUtf8().constData());
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "write") == 0) {
        const auto r = IniFileSettings::writeValue(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        std::printf("%d", static_cast<int>(r));
        return 0;
    }
    return 64;
}
