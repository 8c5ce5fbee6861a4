// One connection of a client, served on its own thread: reads the request, hands it to
// the GUI thread and writes back the answer to this request.
#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

#include <sys/types.h>

#include "daemon_meta.h"
#include "request_reader.h"

class serverManager;

class serverWork : public QObject {
    Q_OBJECT
public:
    // The peer (uid, pid) was checked and counted in the manager's connection limits when
    // it connected; the worker gives its place back when it ends.
    serverWork(int clientFd, uid_t peerUid, pid_t peerPid, serverManager* manager);
    ~serverWork() override;

    // Ends every connection still open (their blocked reads fail), for shutdown.
    static void shutdownAllConnections();
    // Workers alive at the moment.
    static int liveWorkers();

signals:
    // requester: the line naming the client's program for the dialogs (UTF-8, may be empty).
    // ticket: this hand-over's number, which names it again in clientGone; clientFd: the
    // client's connection, open until the answer comes (the manager looks whether the
    // client is still there before it shows a dialog).
    void startPinpad(int nShareSocketId, pPinpadDaemonParam pParam, QByteArray requester, quint64 ticket,
                     int clientFd);
    // The client of the handed-over request hung up before its answer.
    void clientGone(quint64 ticket);
    void startLongTimeProcessDlg(pPinpadDaemonParam pParam);
    void endWork();

public slots:
    void onStartWork();
    // The manager's answer; taken only when pRequest is this worker's own request.
    void onEndPinpad(pPinpadDaemonParam pRequest, QByteArray reply);

private slots:
    void onClientReadable();

private:
    void finish();
    void handleCommonInfo();

    int m_clientFd;
    serverManager* m_manager;
    kavra::pinpad::daemon::ReceivedRequest m_received;
    bool m_handedOver = false;
    quint64 m_ticket = 0;
    uid_t m_peerUid;
    pid_t m_peerPid;
    QSocketNotifier* m_hangUpWatch = nullptr;
};
