#include "parentdaemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {
// Taken when the program loads: the window and its watch come up later, by which time a
// launcher that died meanwhile has been replaced as the parent and would never be missed.
const pid_t g_startingParent = getppid();
}  // namespace

ParentDaemonHandler::ParentDaemonHandler() : parent_(g_startingParent) {}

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
