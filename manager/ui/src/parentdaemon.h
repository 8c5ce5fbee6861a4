// Ends the key manager as soon as the process that started it is gone.
#pragma once

#include <sys/types.h>

#include <QMutex>
#include <QObject>
#include <QThread>
#include <QWaitCondition>

class ParentDaemonHandler : public QObject {
    Q_OBJECT

public:
    ParentDaemonHandler();
    // Stops the watch loop at its next check.
    void exitThread();
    pid_t parentPid() const { return parent_; }

public slots:
    // Checks every 500 ms that the starting process still exists; when it does not,
    // the whole process ends at once with status 255.
    void onDetectStatus();

private:
    const pid_t parent_;
    QMutex mutex_;
    QWaitCondition wake_;
    bool exitRequested_ = false;
};

class ParentDaemon : public QObject {
    Q_OBJECT

public:
    explicit ParentDaemon(QObject* parent = nullptr);
    ~ParentDaemon() override;

signals:
    void detectStatus();

private:
    ParentDaemonHandler handler_;
    QThread thread_;
};
