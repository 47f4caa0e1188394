#pragma once
// The language of captions and messages: the setting General Language and the files
// Language/*.txt of the data folder, for the language dialog and the start-up.
#include <QString>
#include <QStringList>

class TIniFile;

class LanguageService {
public:
    explicit LanguageService(TIniFile& settings) : m_settings(settings) {}

    // English is the fallback of every lookup, loaded once for the whole run.
    void LoadFallback();
    // Names of Language/*.txt in the data folder, without ".txt", sorted without case.
    QStringList Names() const;
    // The language dialog's OK: store the name and load its table. False (logged) when the file
    // cannot be read; the setting then names it but the table is unchanged.
    bool Select(const QString& name);
    // Loads the current table from the setting General Language; false (logged) on failure.
    bool LoadCurrent();
    // The name last stored or loaded.
    QString Name() const { return m_name; }

private:
    TIniFile& m_settings;
    QString m_name;
};
