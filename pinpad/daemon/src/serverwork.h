// One connection of a client, served on its own thread: reads the request, hands it to
// the GUI thread and writes back the answer to this request.
#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

#include <sys/types.h>

#include "daemon_request.h"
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
    // The request, handed over with everything it was read with (the manager owns it
    // then). Its ticket names it again in clientGone and in the answer; the client's
    // connection stays open until the answer (the manager looks whether the client is
    // still there before it shows a dialog).
    void startPinpad(DaemonRequestPtr request);
    // The client of the handed-over request hung up before its answer.
    void clientGone(quint64 ticket);
    void startLongTimeProcessDlg(DaemonRequestPtr request);
    void endWork();

public slots:
    void onStartWork();
    // The manager's answer; taken only when the ticket is this worker's.
    void onEndPinpad(quint64 ticket, QByteArray reply);

private slots:
    void onClientReadable();

private:
    void finish();
    void handleCommonInfo();

    int m_clientFd;
    serverManager* m_manager;
    kavra::pinpad::daemon::ReceivedRequest m_received;  // what was read, until the hand-over
    bool m_handedOver = false;
    quint64 m_ticket = 0;
    uid_t m_peerUid;
    pid_t m_peerPid;
    QSocketNotifier* m_hangUpWatch = nullptr;
};
