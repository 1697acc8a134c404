// Localised texts: L() over the bundle's <lang>.lproj/Localizable.strings with English as the
// fallback, and placeholder filling in one pass.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <mutex>
#include <optional>

// One value for a placeholder: text, or a number for %d/%ld/%f and the like.
class FMArg {
public:
    FMArg(const QString &s) : m_text(s) {}
    FMArg(const char *s) : m_text(QString::fromUtf8(s)) {}
    FMArg(const std::string &s) : m_text(QString::fromStdString(s)) {}
    FMArg(int v) : m_number(v), m_isNumber(true) {}
    FMArg(long v) : m_number(static_cast<double>(v)), m_isNumber(true) {}
    FMArg(long long v) : m_number(static_cast<double>(v)), m_isNumber(true) {}
    FMArg(unsigned v) : m_number(v), m_isNumber(true) {}
    FMArg(unsigned long v) : m_number(static_cast<double>(v)), m_isNumber(true) {}
    FMArg(double v) : m_number(v), m_isNumber(true) {}

    // The text for the conversion `conv` ('@', 'd', 'f', ...) with `precision` (-1: none).
    QString render(QChar conv, int precision) const;
    bool isNumber() const { return m_isNumber; }
    double number() const { return m_number; }
    const QString &text() const { return m_text; }

private:
    QString m_text;
    double m_number = 0;
    bool m_isNumber = false;
};

// Fills printf-style conversions in order, or by position with %N$: flags (- + space 0 #),
// width, precision and length (h l ll q z t j) with the conversions @ s c d i u x X o f e g, and
// %% as "%". Numbers follow printf (%x of an int is its 32-bit hexadecimal form); text is padded
// to the width and cut to the precision. One pass: text that an argument brings in is never
// scanned again, so a device name holding "%2$@" stays as it is. A placeholder without an
// argument is left out; an unknown conversion stays as written. The format is always one of our
// own texts, never text from outside.
QString FMFormat(const QString &format, std::initializer_list<FMArg> args);

// Parses the text of a .strings table ("key" = "value"; lines, with /* */ and // comments and
// the escapes \" \\ \n \t \r \Uxxxx). Malformed entries are skipped.
QHash<QString, QString> FMParseStrings(const QByteArray &data);

// The bundle localization for a list of preferred languages: for each preferred tag in order, the
// exact tag, then its language and script (zh-Hant for zh-Hant-TW and zh-TW), then its language
// alone when written in that script, then another region of it; "en" when none matches.
QString FMMatchLanguage(const QStringList &preferred, const QStringList &available);

// The tables of one bundle for one list of preferred languages.
class FMLocalization {
public:
    FMLocalization(QString resourcesDir, QStringList preferredLanguages);

    // The bundle's localizations (its *.lproj folders), without "Base".
    QStringList localizations() const;
    // The language the application runs in (FMMatchLanguage), "en" when the bundle has none.
    QString language() const;
    // The text of the running language, else English, else the key itself.
    QString text(const QString &key) const;
    // From a dictionary language -> text: the running language's text when it is a non-empty
    // string, otherwise whatever the dictionary holds for "en" when that is a string.
    std::optional<QString> pick(const nlohmann::json &dict) const;

private:
    const QHash<QString, QString> &table(const QString &lang, std::once_flag &once,
                                         QHash<QString, QString> &cache) const;

    QString m_resources;
    QStringList m_preferred;
    QString m_language;
    mutable std::once_flag m_mainOnce, m_englishOnce;
    mutable QHash<QString, QString> m_main, m_english;
};

// The running bundle's localization with the system's language list; made on first use.
FMLocalization &FMMainLocalization();

QString L(const QString &key);
inline QString L(const char *key) { return L(QString::fromUtf8(key)); }
// L() of the key, filled with the arguments.
QString L(const QString &key, std::initializer_list<FMArg> args);
