#pragma once
// The console front end: one command per input line, one answer or event per output line, fields
// separated by TAB. Commands live in a table, so a service adds its commands with AddCommand and
// its events by connecting its signals to Print.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AppCore;
class ConsoleUserInterface;

class TConsole : public QObject {
    Q_OBJECT
public:
    // Receives one output line, without its line end.
    using Writer = std::function<void(const QByteArray& line)>;
    // A command gets its fields after the command word, unescaped.
    using Handler = std::function<void(const QStringList& fields)>;

    struct Command {
        QByteArray Word;
        int MinFields = 0; // fields required after the word
        QString Usage;     // shown when fields are missing
        Handler Run;
    };

    TConsole(AppCore& core, Writer writer, QObject* parent = nullptr);
    ~TConsole() override;

    void AddCommand(Command command);
    // The command words in the order they were added.
    QList<QByteArray> CommandWords() const;

    // One input line, without its line end (a trailing CR is dropped).
    void HandleLine(const QByteArray& line);
    // The same, with every line printed while it runs handed to answer instead of the writer:
    // the caller's own answer, kept apart from the events everyone else sees.
    void HandleLine(const QByteArray& line, const Writer& answer);
    // End of input is the same as quit.
    void HandleEndOfInput();

    // Writes one line of fields, escaping each.
    void Print(const QStringList& fields);
    // Writes an event that every front end must hear even when a command caused it (a search
    // started from one browser tab is news to the others): it goes to the event writer, never
    // only to the caller's answer.
    void PrintEvent(const QStringList& fields);
    void PrintError(const QString& text) { Print({"error", text}); }

    ConsoleUserInterface& Ui() { return *m_ui; }
    bool Quitting() const { return m_quitting; }

    // TAB, CR, LF and backslash inside a field travel as \t, \r, \n and \\.
    static QByteArray EscapeField(const QString& field);
    static QString UnescapeField(const QByteArray& field);
    static QStringList SplitFields(const QByteArray& line);
    static QByteArray JoinFields(const QStringList& fields);

private:
    void AddBuiltInCommands();
    void AddChatCommands();
    void ConnectEvents();
    void Status();
    void Login(const QStringList& fields);
    void Settings();
    void Users();
    void Fav(const QStringList& fields);
    void Favs();
    void Quit();

    AppCore& m_core;
    Writer m_writer;
    Writer m_events; // the writer given at construction: stdout and every browser
    std::unique_ptr<ConsoleUserInterface> m_ui;
    QList<Command> m_commands;
    bool m_quitting = false;
};
