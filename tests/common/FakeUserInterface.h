#pragma once
// A scripted stand-in for the person at the screen: every call is recorded, and questions are
// answered from queues filled by the test (with a fixed answer once a queue is empty).
#include "base/UserInterface.h"

#include <QList>
#include <QString>
#include <QStringList>

class FakeUserInterface : public UserInterface {
public:
    struct Call {
        QString
            kind; // "ShowMessage", "AskYesNo", "AskSaveFile", "AskFolder", "OpenUrl", "OpenFile"
        QStringList args;
        Icon icon = Icon::Information; // AskYesNo only
    };

    // Answers, taken from the front; when empty, the defaults below apply.
    QList<bool> yesNoAnswers;
    QStringList saveFileAnswers;
    QStringList folderAnswers;
    bool defaultYes = false; // a Yes/No box without a queued answer
    QString defaultSaveFile; // empty: the save dialog is cancelled
    QString defaultFolder;   // empty: the folder picker is cancelled
    bool openResult = true;  // what OpenUrl and OpenFile report (false: no program started)

    QList<Call> calls;

    void ShowMessage(const QString& text, const QString& title = QString()) override {
        calls.append({"ShowMessage", {text, title}});
    }
    bool AskYesNo(const QString& title, const QString& text, Icon icon) override {
        calls.append({"AskYesNo", {title, text}, icon});
        return yesNoAnswers.isEmpty() ? defaultYes : yesNoAnswers.takeFirst();
    }
    QString AskSaveFile(const QString& title, const QString& startFolder,
                        const QString& proposedName, const QString& filter) override {
        calls.append({"AskSaveFile", {title, startFolder, proposedName, filter}});
        return saveFileAnswers.isEmpty() ? defaultSaveFile : saveFileAnswers.takeFirst();
    }
    QString AskFolder(const QString& title, const QString& startFolder) override {
        calls.append({"AskFolder", {title, startFolder}});
        return folderAnswers.isEmpty() ? defaultFolder : folderAnswers.takeFirst();
    }
    bool OpenUrl(const QString& url) override {
        calls.append({"OpenUrl", {url}});
        return openResult;
    }
    bool OpenFile(const QString& path) override {
        calls.append({"OpenFile", {path}});
        return openResult;
    }

    // The first argument of every call of one kind, in order (the message texts, the URLs...).
    QStringList FirstArgs(const QString& kind) const {
        QStringList out;
        for (const Call& c : calls)
            if (c.kind == kind) out << c.args.value(0);
        return out;
    }
    QStringList Messages() const { return FirstArgs("ShowMessage"); }
    QStringList Urls() const { return FirstArgs("OpenUrl"); }
    QStringList Files() const { return FirstArgs("OpenFile"); }
    int Count(const QString& kind) const { return int(FirstArgs(kind).size()); }
    void Clear() { calls.clear(); }
};
