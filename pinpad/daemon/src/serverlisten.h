// The daemon's listening socket and its accept loop, on the listener thread.
#pragma once

#include <QObject>

#include <sys/types.h>

#include <string>

class QSocketNotifier;
class serverManager;

class serverListen : public QObject {
    Q_OBJECT
public:
    explicit serverListen(serverManager* manager);
    ~serverListen() override;

    // Binds the socket of the user's runtime directory (a stale one is replaced) with
    // mode 0666; the peer check of each connection decides who is served. 0, or -1 with
    // the reason in *why.
    int initSocket(std::string* why = nullptr);
    // Stops accepting, closes the socket and removes its file. Any thread, once.
    void closeSocket();

public slots:
    // Starts accepting on the thread the listener lives in; returns at once, the
    // thread's event loop then accepts each connection as it comes.
    void onStartListen();
    // Stops accepting (run on the listener's thread).
    void onStopListen();

private slots:
    void onAcceptReady();

private:
    // One accepted connection: the peer is checked before anything is allocated for it.
    void admit(int clientFd);
    // Out of descriptors at accept: the reserve descriptor makes room to take the
    // waiting connection and close it, so the listening socket does not stay readable.
    // 1: one was dropped; 0: none was waiting; -1: it failed.
    int dropOneWithReserve();
    // Stops accepting for a moment (accept fails for want of memory or descriptors).
    void backOff();
    void startWorker(int clientFd, uid_t uid, pid_t pid);

    serverManager* m_manager;
    int m_listenFd = -1;
    int m_reserveFd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
