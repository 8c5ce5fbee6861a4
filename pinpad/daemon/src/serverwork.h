// One connection of a client, served on its own thread: reads the request, hands it to
// the GUI thread and writes back the answer to this request.
#pragma once

#include <QByteArray>
#include <QObject>

#include <sys/types.h>

#include "daemon_meta.h"
#include "request_reader.h"

class serverManager;

class serverWork : public QObject {
    Q_OBJECT
public:
    serverWork(int clientFd, serverManager* manager);
    ~serverWork() override;

    // Ends every connection still open (their blocked reads fail), for shutdown.
    static void shutdownAllConnections();
    // Workers alive at the moment.
    static int liveWorkers();

signals:
    // requester: the line naming the client's program for the dialogs (UTF-8, may be empty).
    void startPinpad(int nShareSocketId, pPinpadDaemonParam pParam, QByteArray requester);
    void startLongTimeProcessDlg(pPinpadDaemonParam pParam);
    void endWork();

public slots:
    void onStartWork();
    // The manager's answer; taken only when pRequest is this worker's own request.
    void onEndPinpad(pPinpadDaemonParam pRequest, QByteArray reply);

private:
    void refusePeer();
    void finish();
    void handleCommonInfo();

    int m_clientFd;
    serverManager* m_manager;
    kavra::pinpad::daemon::ReceivedRequest m_received;
    bool m_handedOver = false;
    pid_t m_peerPid = 0;
};
