// The daemon's manager on the GUI thread: single instance, the dialogs library and its
// request record (the pinpad context), the listener, and the dialogs themselves.
#pragma once

#include <QByteArray>
#include <QWidget>

#include <deque>
#include <memory>
#include <string>

#include "connection_limits.h"
#include "daemon_meta.h"
#include "kavra/pinpad_loader.h"
#include "peer_policy.h"

class QThread;
class QTimer;
class serverListen;

class serverManager : public QWidget {
    Q_OBJECT
public:
    explicit serverManager(QWidget* parent = nullptr);
    ~serverManager() override;

    // Takes the single-instance lock, loads the dialogs library, opens the socket and
    // starts the listener. false: another instance runs, or the runtime directory, the
    // lock or the socket cannot be set up; *why then says which (for stderr).
    bool init(std::string* why = nullptr);
    // First step of a shutdown (from the signal handler's notifier, possibly inside a
    // dialog): stops listening and removes the socket; no further request starts.
    void beginShutdown();
    // Answers what is still waiting, ends the connections and releases the lock (after
    // the event loop returned). Idempotent; includes beginShutdown.
    void shutdown();

    const kavra::pinpad::daemon::PeerPolicy& peerPolicy() const { return m_peers; }
    kavra::pinpad::daemon::ConnectionLimits& connectionLimits() { return m_limits; }
    bool isShuttingDown() const { return m_stopping; }

signals:
    // The answer to one request; every waiting worker hears it, only the worker whose
    // request it is takes it.
    void endPinpad(pPinpadDaemonParam pRequest, QByteArray reply);
    void startListen();

public slots:
    void onStartPinpad(int nShareSocketId, pPinpadDaemonParam pParam, QByteArray requester, quint64 ticket,
                       int clientFd);
    // The client of a handed-over request hung up: a waiting request is dropped, a
    // dialog open for it is closed (with whatever it opened on top).
    void onClientGone(quint64 ticket);
    // pParam is the manager's own copy of the request; it is freed here.
    void onStartLongTimeProcessDlg(pPinpadDaemonParam pParam);

private:
    struct Pending {
        int shareFd;
        pPinpadDaemonParam request;                            // worker's request (answered)
        std::unique_ptr<tagPinpadDaemonParam> waitDialog;      // own copy (not answered)
        QByteArray requester;                                  // line naming the client, or empty
        quint64 ticket = 0;                                    // the hand-over's number
        int clientFd = -1;                                     // the client's connection (worker's)
    };

    bool checkSingleProcess(std::string* why);
    void runQueue();
    // Rejects the visible dialogs while the request in them has no client any more.
    void closeAbandonedDialogs();
    void serve(Pending& pending);
    QByteArray handleMessage(int shareFd, const tagPinpadDaemonParam& request);
    void runLongTimeProcessDlg(const tagPinpadDaemonParam& request);
    void wipeContextPins();
    // Hands the requester line to the dialogs library (empty clears it); a library
    // without Pinpad_SetRequester shows none.
    void setRequester(const QByteArray& line);

    // The dialogs library and its request record. Never freed: the library stays loaded
    // until the process ends, as Qt may still reach its objects while it shuts down.
    CKavraPinpad& m_context;
    using SetRequesterFn = void (*)(const char*);
    SetRequesterFn m_setRequester = nullptr;
    kavra::pinpad::daemon::PeerPolicy m_peers;
    int m_lockFd = -1;
    serverListen* m_listener = nullptr;
    QThread* m_listenThread = nullptr;
    kavra::pinpad::daemon::ConnectionLimits m_limits;
    bool m_busy = false;
    quint64 m_currentTicket = 0;          // the request in a dialog now (0: none)
    bool m_currentAbandoned = false;
    QTimer* m_abandonTimer = nullptr;
    bool m_stopping = false;
    bool m_shutDown = false;
    std::deque<Pending> m_pending;
};
