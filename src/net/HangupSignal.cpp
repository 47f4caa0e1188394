/*
 * Routes SIGHUP into the event loop through a socket pair: the handler writes a byte to one end,
 * and a notifier on the other end drains it and emits Received. The ends are process-wide, so only
 * the first instance installs; its destructor restores the default action and closes both ends.
 */
#include "net/HangupSignal.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};

void OnHangup(int) {
    // errno is kept so the interrupted code never sees the value left by the write.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up: this one may be dropped.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

HangupSignal::HangupSignal(QObject* parent) : QObject(parent) {
    if (g_pipe[0] >= 0) return; // another one is installed
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnHangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &action, nullptr) != 0) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HangupSignal::OnReadable);
}

HangupSignal::~HangupSignal() {
    if (!m_notifier) return;
    std::signal(SIGHUP, SIG_DFL);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void HangupSignal::OnReadable() {
    char buffer[64];
    // The ends are non-blocking, so this drains every queued byte and several hangups coalesce
    // into one Received.
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
    emit Received();
}
