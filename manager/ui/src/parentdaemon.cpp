#include "parentdaemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

ParentDaemonHandler::ParentDaemonHandler() : parent_(getppid()) {}

void ParentDaemonHandler::exitThread() {
    QMutexLocker lock(&mutex_);
    exitRequested_ = true;
    wake_.wakeAll();
}

void ParentDaemonHandler::onDetectStatus() {
    for (;;) {
        {
            QMutexLocker lock(&mutex_);
            if (exitRequested_) return;
        }
        // A parent that died but was not reaped yet still answers kill(); having been
        // re-parented tells that it is gone all the same.
        if (kill(parent_, 0) != 0 || getppid() != parent_) {
            // _Exit: the GUI thread is still running, so static destructors must not run
            // under it.
            std::_Exit(255);
        }
        QMutexLocker lock(&mutex_);
        if (!exitRequested_) wake_.wait(&mutex_, 500);
    }
}

ParentDaemon::ParentDaemon(QObject* parent) : QObject(parent) {
    thread_.setObjectName(QStringLiteral("ParentDaemon"));
    handler_.moveToThread(&thread_);
    connect(this, &ParentDaemon::detectStatus, &handler_, &ParentDaemonHandler::onDetectStatus);
    thread_.start(QThread::InheritPriority);
    emit detectStatus();
}

ParentDaemon::~ParentDaemon() {
    handler_.exitThread();
    thread_.quit();
    thread_.wait();
}
