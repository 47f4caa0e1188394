/*
 * Ties the setting General Language to the shared text tables: Select and LoadCurrent both load
 * through Language().LoadCurrentLanguage and log failures under fixed tags.
 */
#include "app/LanguageService.h"

#include "app/Language.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"

namespace {

const char* const kGeneral = "General";

} // namespace

void LanguageService::LoadFallback() {
    Language().LoadFallback(LanguageFolder() + "English.txt");
}

QStringList LanguageService::Names() const {
    return LanguageNames(LanguageFolder());
}

bool LanguageService::Select(const QString& name) {
    m_name = name;
    m_settings.WriteString(kGeneral, "Language", name);
    if (!Language().LoadCurrentLanguage(name)) {
        LogError("SelLang/btnOkClick");
        return false;
    }
    return true;
}

bool LanguageService::LoadCurrent() {
    // Without a stored setting the English table is loaded.
    m_name = m_settings.ReadString(kGeneral, "Language", "English");
    if (!Language().LoadCurrentLanguage(m_name)) {
        LogError("UpdateCaptions");
        return false;
    }
    return true;
}
