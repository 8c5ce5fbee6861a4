// The daemon's manager on the GUI thread: single instance, the dialogs library and its
// request record (the pinpad context), the listener, the queue of requests handed over by
// the workers, and the dialogs themselves.
#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>
#include <string>

#include "connection_limits.h"
#include "daemon_request.h"
#include "kavra/pinpad_loader.h"
#include "peer_policy.h"

class QThread;
class QTimer;
class serverListen;

// Shows no window of its own: a plain QObject that owns the requests of its queue.
class serverManager : public QObject {
    Q_OBJECT
public:
    explicit serverManager(QObject* parent = nullptr);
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
    // The answer to the request of that ticket; every waiting worker hears it, only the
    // worker whose request it is takes it.
    void endPinpad(quint64 ticket, QByteArray reply);
    void startListen();

public slots:
    // A worker's request, answered through endPinpad. The manager owns it from here.
    void onStartPinpad(DaemonRequestPtr request);
    // The client of a handed-over request hung up: a waiting request is dropped, a
    // dialog open for it is closed (with whatever it opened on top).
    void onClientGone(quint64 ticket);
    // A wait dialog's request (its worker has ended; no answer goes back).
    void onStartLongTimeProcessDlg(DaemonRequestPtr request);

private:
    bool checkSingleProcess(std::string* why);
    // Queues a request and serves the queue unless a dialog is open already.
    void enqueue(DaemonRequestPtr request);
    // The one loop that takes requests off the queue: each is served, or answered with
    // a failure once the daemon stops. Returns at once inside a dialog's event loop;
    // the outer call then takes what came meanwhile.
    void drainQueue();
    void answer(const DaemonRequest& request, const QByteArray& reply);
    // Rejects the visible dialogs while the request in them has no client any more.
    void closeAbandonedDialogs();
    void serve(const DaemonRequest& request);
    QByteArray handleMessage(const DaemonRequest& request);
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
    std::deque<DaemonRequestPtr> m_pending;
};
