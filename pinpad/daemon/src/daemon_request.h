// One request on its way from a connection's worker to the GUI thread and back.
#pragma once

#include <QByteArray>
#include <QMetaType>

#include <memory>

#include "request_reader.h"

// Everything the request was read with belongs to it: the record, the passed device
// socket and the signature blocks the record points at. The worker gives them up when it
// hands the request over; from then on the manager's queue holds it until it is served,
// and the last holder wipes the record and closes the device socket.
class DaemonRequest {
public:
    // Takes over what was read (from keeps no descriptor and a wiped record). ticket
    // names the request in the answer and in a hang-up; 0 for a wait dialog, which
    // nobody waits an answer for. clientFd is the client's connection, which the worker
    // keeps open until the answer (-1 for a wait dialog).
    DaemonRequest(kavra::pinpad::daemon::ReceivedRequest&& from, QByteArray requester, quint64 ticket, int clientFd);
    ~DaemonRequest();
    DaemonRequest(const DaemonRequest&) = delete;
    DaemonRequest& operator=(const DaemonRequest&) = delete;

    const tagPinpadDaemonParam& record() const { return m_received.request; }
    int shareFd() const { return m_received.shareSocketFd; }
    // The line naming the client's program for the dialogs (UTF-8, may be empty).
    const QByteArray& requester() const { return m_requester; }
    quint64 ticket() const { return m_ticket; }
    bool wantsAnswer() const { return m_ticket != 0; }
    // The client closed its connection while the request waited.
    bool clientHungUp() const;

private:
    kavra::pinpad::daemon::ReceivedRequest m_received;
    QByteArray m_requester;
    quint64 m_ticket;
    int m_clientFd;
};

// Queued signals copy their arguments, hence a shared pointer; only one side holds it
// at a time (the worker until it emits, then the manager).
using DaemonRequestPtr = std::shared_ptr<DaemonRequest>;
Q_DECLARE_METATYPE(DaemonRequestPtr)
