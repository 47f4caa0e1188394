/*
 * Sends private messages as "nick|text" bodies through the SendDatagram signal, after checking
 * login and resolving the receiver's address through queries the owner injects. Both sent and
 * received messages are recorded in TConversations when one is set. Closed message windows are
 * queued per kind and freed by the one-second timer, one per list per tick, so none is deleted
 * inside its own handler. A counter of shown incoming windows drives FlashingChanged.
 */
#include "chat/PrivateMessages.h"

#include "base/ErrorLog.h"
#include "base/TextCodec.h"
#include "chat/Conversations.h"

#include <exception>

TPrivateMessages::TPrivateMessages(QObject* parent) : QObject(parent) {
    m_freeTimer.setInterval(1000);
    connect(&m_freeTimer, &QTimer::timeout, this, &TPrivateMessages::FreeClosedWindows);
}

TPrivateMessages::~TPrivateMessages() {
    // Windows still queued at destruction are freed here; entries whose window is already gone
    // delete nothing.
    for (auto& list : m_closed) {
        for (const QPointer<QObject>& w : list)
            delete w.data();
    }
}

QByteArray TPrivateMessages::MessageBody(const QByteArray& text) const {
    // For example, nick "ann" makes the head "ann|" of 4 bytes, leaving 9017 for the text; qMax
    // keeps the limit at zero for an overlong nick.
    const QByteArray head = (m_ownNick ? m_ownNick() : QByteArray()) + "|";
    // A longer text is cut rather than refused: what fits still reaches the receiver.
    return head + TruncateText(text, qMax<qsizetype>(0, MaxBodyBytes - head.size()));
}

TPrivateMessages::TSendResult TPrivateMessages::SendMessageToOtherUser(const QByteArray& name,
                                                                       const QByteArray& text) {
    // An unset query counts as logged in.
    if (m_loggedIn && !m_loggedIn()) {
        emit NeedLogin();
        return TSendResult::NotLoggedIn;
    }
    const QString address = m_findUserAddress ? m_findUserAddress(name) : QString();
    if (address.isEmpty()) return TSendResult::UnknownUser;
    // The Enter that sent the text is not part of it: the receiver would show an empty line.
    QByteArray sent = text;
    // Every trailing CR and LF is dropped, so "hi\r\n" goes as "hi".
    while (sent.endsWith('\n') || sent.endsWith('\r'))
        sent.chop(1);
    try {
        // A failure in a slot is logged only: the message is still recorded and Sent returned.
        emit SendDatagram(address, MessageBody(sent));
    } catch (...) {
        LogError("UdpSend/SendMessage");
    }
    if (m_conversations)
        m_conversations->Append(DecodeFileText(name), true, TConversationLine::Peer,
                                DecodeFileText(sent));
    return TSendResult::Sent;
}

void TPrivateMessages::MessageReceived(const QByteArray& sender, const QByteArray& text) {
    if (m_conversations) {
        QString shown = DecodeFileText(text);
        // Only the shown copy loses CR; IncomingMessage still carries the text as received.
        shown.replace("\r\n", "\n");
        m_conversations->Append(DecodeFileText(sender), false, TConversationLine::Peer, shown);
    }
    emit IncomingMessage(sender, text);
}

void TPrivateMessages::QueueForFreeing(QObject* window, TWindowKind kind) {
    if (!window) return;
    // A window queued twice is kept once.
    for (const QPointer<QObject>& w : m_closed[kind]) {
        if (w == window) return;
    }
    m_closed[kind].append(window);
}

void TPrivateMessages::FreeClosedWindows() {
    try {
        for (auto& list : m_closed) {
            // A window already gone (its owner freed it) leaves an empty entry; it is skipped.
            while (!list.isEmpty() && list.first().isNull())
                list.removeFirst();
            if (list.isEmpty()) continue;
            QObject* w = list.takeFirst().data();
            delete w;
        }
    } catch (...) {
        LogError("Timer1Timer");
    }
}

void TPrivateMessages::IncomingShown() {
    // Emits only on the step from 0 to 1.
    if (++m_shownIncoming == 1) emit FlashingChanged(true);
}

void TPrivateMessages::IncomingHidden() {
    // Guards against dropping below zero on an unmatched hide.
    if (m_shownIncoming == 0) return;
    // The tray goes back to its standing image only when no message waits any more.
    if (--m_shownIncoming == 0) emit FlashingChanged(false);
}

QString TPrivateMessages::SendTyped(const QString& nick, const QString& text) {
    QString wire = text;
    // CR LF is first reduced to LF, so existing pairs do not become CR CR LF. For example,
    // "a\r\nb\nc" goes out as "a\r\nb\r\nc".
    wire.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    wire.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    switch (SendMessageToOtherUser(nick.toUtf8(), wire.toUtf8())) {
    case TSendResult::Sent:
        return QString();
    case TSendResult::NotLoggedIn:
        return QStringLiteral("log in first");
    case TSendResult::UnknownUser:
        break;
    }
    // Reached only for UnknownUser.
    return nick + QStringLiteral(" is not online");
}
