// The daemon's listening socket and its accept loop, on the listener thread.
#pragma once

#include <QObject>

class QSocketNotifier;
class serverManager;

class serverListen : public QObject {
    Q_OBJECT
public:
    explicit serverListen(serverManager* manager);
    ~serverListen() override;

    // Binds the socket of the runtime directory (a stale one is replaced) with mode
    // 0666; the peer check of each connection decides who is served. 0 or -1.
    int initSocket();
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
    void startWorker(int clientFd);

    serverManager* m_manager;
    int m_listenFd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
