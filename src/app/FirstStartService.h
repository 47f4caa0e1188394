#pragma once
// The questions a start asks: on the first start, one second after the window shows, the language
// and then the disclaimer; at every start until its terms are accepted, the disclaimer again; and
// now and then an invitation to tell a friend. Settings section Options, keys FirstTime and
// AcceptTerms.
#include <QObject>
#include <QString>
#include <QTimer>

class DirectoryService;
class TIniFile;
class UserInterface;

class FirstStartService : public QObject {
    Q_OBJECT
public:
    // directory: the maker's web pages, and the login dialog's connection type, which the first
    // start leaves blank for the user to choose.
    FirstStartService(TIniFile& settings, DirectoryService& directory, QObject* parent = nullptr);

    // Asks the questions (AskQuestions) one second from now.
    void AskSoon() { m_delay.start(); }
    // The first-start questions, then the disclaimer while its terms are not accepted. Ends
    // early when Stop was called from a dialog.
    void AskQuestions();
    // The program ends at once: no question is asked any more, and nothing is written.
    void Stop();
    // The program ends: the questions not yet asked are not.
    void StopTimer() { m_delay.stop(); }

    // The disclaimer's text and its "I accept".
    QString DisclaimerText() const;
    void AcceptTerms();

    // Asks whether to tell a friend, and opens a new mail with the program's address on yes.
    void InviteFriend(UserInterface& ui);
    // The menu's "Tell a Friend": the mail to open.
    QString TellAFriendUrl() const;

signals:
    // Shown modally by the front end, which answers through the calls above.
    void ShowLanguageDialog();
    void ShowDisclaimer();

private:
    TIniFile& m_settings;
    DirectoryService& m_directory;
    QTimer m_delay;
    bool m_stopped = false;
};
