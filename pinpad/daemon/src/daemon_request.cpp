/*
 * Takes over a read request and holds its record and device socket until destruction, when the
 * descriptor is closed and the record wiped.
 */
#include "daemon_request.h"

#include <poll.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <utility>

DaemonRequest::DaemonRequest(kavra::pinpad::daemon::ReceivedRequest&& from, QByteArray requester, quint64 ticket,
                             int clientFd)
    : m_received(std::move(from)), m_requester(std::move(requester)), m_ticket(ticket), m_clientFd(clientFd) {
    // The source's descriptor is set to -1 so that only this object closes it.
    from.shareSocketFd = -1;
    OPENSSL_cleanse(&from.request, sizeof from.request);
    // The record's signature fields point at the blocks this request now holds.
    m_received.AttachSignatureBlocks();
}

DaemonRequest::~DaemonRequest() {
    if (m_received.shareSocketFd >= 0) ::close(m_received.shareSocketFd);
    OPENSSL_cleanse(&m_received.request, sizeof m_received.request);
}

bool DaemonRequest::clientHungUp() const {
    if (m_clientFd < 0) return false;
    // A zero timeout makes this an immediate, non-blocking check.
    pollfd p{m_clientFd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}
