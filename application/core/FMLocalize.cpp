#include "FMLocalize.h"

#include "platform/FMPaths.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <vector>

// ---- placeholders ----------------------------------------------------------------------------

namespace {

// One parsed conversion: flags, width, precision, length and conversion character.
struct Spec {
    QString flags;       // any of "-+ 0#"
    int width = -1;
    int precision = -1;
    bool wide = false;   // l, ll, q, z, t, j: 64-bit integers
    QChar conv;
};

bool isFloatConv(QChar c) { return QStringLiteral("fFeEgGaA").contains(c); }

// Pads `text` to the width with spaces (or zeros for numbers with the 0 flag, handled by printf).
QString pad(QString text, const Spec &spec) {
    if (spec.width > text.size()) {
        const QString fill(spec.width - text.size(), u' ');
        text = spec.flags.contains(u'-') ? text + fill : fill + text;
    }
    return text;
}

// printf of one number with a conversion made only of checked pieces, never of outside text.
QString printfNumber(const Spec &spec, double number) {
    std::string fmt = "%";
    fmt += spec.flags.toStdString();
    if (spec.width >= 0)
        fmt += std::to_string(std::min(spec.width, 512));
    if (spec.precision >= 0)
        fmt += "." + std::to_string(std::min(spec.precision, 64));
    char buf[640];
    const char conv = static_cast<char>(spec.conv.toLatin1());
    if (isFloatConv(spec.conv)) {
        fmt += conv;
        std::snprintf(buf, sizeof buf, fmt.c_str(), number);
    } else {
        const char c = conv == 'D' ? 'd' : conv == 'U' ? 'u' : conv == 'O' ? 'o' : conv;
        fmt += "ll";
        fmt += c;
        const long long value = std::isfinite(number)
                                    ? static_cast<long long>(std::clamp(number, -9.2e18, 9.2e18))
                                    : 0;
        if (c == 'd' || c == 'i') {
            // Without a length modifier the value is an int, as printf would take it.
            const long long v = spec.wide ? value : static_cast<int>(value);
            std::snprintf(buf, sizeof buf, fmt.c_str(), v);
        } else {
            const unsigned long long v = spec.wide ? static_cast<unsigned long long>(value)
                                                   : static_cast<unsigned int>(value);
            std::snprintf(buf, sizeof buf, fmt.c_str(), v);
        }
    }
    return QString::fromLatin1(buf);
}

}  // namespace

QString FMArg::render(QChar conv, int precision) const {
    Spec spec;
    spec.conv = conv;
    spec.precision = precision;
    spec.wide = true;
    if (!m_isNumber)
        return m_text;
    if (conv == u'@' || conv == u's' || conv == u'S') {
        // A number given for an object placeholder prints as the number does. Only a finite
        // value within a long long's range may be converted to one (1e60, infinities and NaN
        // print as Qt writes them).
        if (std::isfinite(m_number) && m_number < 9223372036854775808.0 &&
            m_number >= -9223372036854775808.0 &&
            m_number == static_cast<double>(static_cast<long long>(m_number)))
            return QString::number(static_cast<long long>(m_number));
        return QString::number(m_number);
    }
    return printfNumber(spec, m_number);
}

QString FMFormat(const QString &format, std::initializer_list<FMArg> args) {
    const std::vector<FMArg> list(args);
    QString out;
    out.reserve(format.size() + 16);
    std::size_t next = 0;  // the next argument for placeholders without a position
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != u'%' || i + 1 >= n) {
            out += c;
            continue;
        }
        qsizetype j = i + 1;
        if (format[j] == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        Spec spec;
        // %N$
        int position = -1;
        {
            qsizetype k = j;
            int num = 0;
            while (k < n && format[k].isDigit() && num < 1000)
                num = num * 10 + format[k++].digitValue();
            if (k > j && k < n && format[k] == u'$' && format[j] != u'0') {
                position = num;
                j = k + 1;
            }
        }
        while (j < n && QStringLiteral("-+ 0#").contains(format[j])) {
            if (!spec.flags.contains(format[j]))
                spec.flags += format[j];
            ++j;
        }
        if (j < n && format[j].isDigit()) {
            spec.width = 0;
            while (j < n && format[j].isDigit())
                spec.width = std::min(spec.width * 10 + format[j++].digitValue(), 100000);
        }
        if (j < n && format[j] == u'.') {
            ++j;
            spec.precision = 0;
            while (j < n && format[j].isDigit())
                spec.precision = std::min(spec.precision * 10 + format[j++].digitValue(), 100000);
        }
        while (j < n && QStringLiteral("hlqLztj").contains(format[j])) {
            if (format[j] != u'h')
                spec.wide = true;
            ++j;
        }
        if (j >= n) {
            out += format.mid(i);
            break;
        }
        spec.conv = format[j];
        static const QString known = QStringLiteral("@sScCdDiuUxXoOfFeEgGaA");
        if (!known.contains(spec.conv)) {
            out += format.mid(i, j - i + 1);
            i = j;
            continue;
        }
        i = j;
        const std::size_t index = position > 0 ? static_cast<std::size_t>(position - 1) : next++;
        if (index >= list.size())
            continue;  // a placeholder without an argument is left out
        const FMArg &arg = list[index];
        if (spec.conv == u'c' || spec.conv == u'C') {
            QString ch;
            if (arg.isNumber()) {
                const double v = arg.number();
                const char32_t code = v >= 1 && v <= 0x10FFFF ? static_cast<char32_t>(v) : U'\uFFFD';
                ch = QString::fromUcs4(&code, 1);
            } else {
                ch = arg.text().left(1);
            }
            out += pad(ch, spec);
        } else if (spec.conv == u'@' || spec.conv == u's' || spec.conv == u'S') {
            QString text = arg.render(u'@', -1);
            if (spec.precision >= 0)
                text.truncate(spec.precision);
            out += pad(text, spec);
        } else if (arg.isNumber()) {
            out += printfNumber(spec, arg.number());
        } else {
            out += pad(arg.text(), spec);  // text for a number: shown as it is
        }
    }
    return out;
}

// ---- .strings tables -------------------------------------------------------------------------

namespace {

class StringsParser {
public:
    explicit StringsParser(QString text) : m_s(std::move(text)) {}

    QHash<QString, QString> parse() {
        QHash<QString, QString> table;
        for (;;) {
            skipSpace();
            if (atEnd())
                break;
            QString key, value;
            bool ok = token(key);
            if (ok) {
                skipSpace();
                if (peek() == u';') {
                    value = key;  // "key"; stands for "key" = "key";
                } else if (peek() == u'=') {
                    ++m_i;
                    skipSpace();
                    ok = token(value);
                    skipSpace();
                } else {
                    ok = false;
                }
            }
            if (ok && peek() == u';') {
                ++m_i;
                table.insert(key, value);
                continue;
            }
            // Malformed: go on after the next ';'.
            while (!atEnd() && m_s.at(m_i) != u';')
                ++m_i;
            if (!atEnd())
                ++m_i;
        }
        return table;
    }

private:
    bool atEnd() const { return m_i >= m_s.size(); }
    QChar peek() const { return atEnd() ? QChar() : m_s.at(m_i); }

    void skipSpace() {
        while (!atEnd()) {
            if (m_s.at(m_i).isSpace()) {
                ++m_i;
            } else if (QStringView(m_s).mid(m_i, 2) == u"/*") {
                qsizetype end = m_s.indexOf(u"*/", m_i + 2);
                m_i = end < 0 ? m_s.size() : end + 2;
            } else if (QStringView(m_s).mid(m_i, 2) == u"//") {
                qsizetype end = m_s.indexOf(u'\n', m_i);
                m_i = end < 0 ? m_s.size() : end + 1;
            } else {
                break;
            }
        }
    }

    bool token(QString &out) {
        if (peek() == u'"')
            return quoted(out);
        qsizetype start = m_i;
        while (!atEnd() && (m_s.at(m_i).isLetterOrNumber() || QStringLiteral("_.$:/-").contains(m_s.at(m_i))))
            ++m_i;
        out = m_s.mid(start, m_i - start);
        return !out.isEmpty();
    }

    bool quoted(QString &out) {
        ++m_i;  // opening quote
        while (!atEnd()) {
            QChar c = m_s.at(m_i++);
            if (c == u'"')
                return true;
            if (c != u'\\') {
                out += c;
                continue;
            }
            if (atEnd())
                return false;
            QChar e = m_s.at(m_i++);
            switch (e.unicode()) {
            case 'n': out += u'\n'; break;
            case 't': out += u'\t'; break;
            case 'r': out += u'\r'; break;
            case 'U':
            case 'u': {
                bool ok = false;
                uint code = QStringView(m_s).mid(m_i, 4).toUInt(&ok, 16);
                if (!ok)
                    return false;
                m_i += 4;
                out += QChar(static_cast<char16_t>(code));
                break;
            }
            default: out += e; break;  // \" \\ \' and anything else stand for themselves
            }
        }
        return false;
    }

    QString m_s;
    qsizetype m_i = 0;
};

QString decodeTable(const QByteArray &data) {
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF")) {
        QStringDecoder d(QStringDecoder::Utf16);
        return d.decode(data);
    }
    QStringDecoder d(QStringDecoder::Utf8);
    return d.decode(data);  // a UTF-8 byte-order mark is dropped by the decoder
}

}  // namespace

QHash<QString, QString> FMParseStrings(const QByteArray &data) {
    return StringsParser(decodeTable(data)).parse();
}

// ---- tables of a bundle ----------------------------------------------------------------------

static const QString kMissing = QChar(0xE000) + QStringLiteral("~missing~");

namespace {

// A language tag split into language, script and region ("zh-Hant-TW"); the script is the one
// the tag names, else the one its language and region are written in (zh-TW: Hant, sr: Cyrl).
struct Tag {
    QString language, script, region;
    bool valid = false;
};

Tag parseTag(QString code) {
    Tag t;
    code.replace(u'_', u'-');
    code = code.section(u'@', 0, 0);  // "sr_RS@latin" style modifiers are not tags
    const QStringList parts = code.split(u'-', Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts[0].size() < 2 || parts[0].size() > 3)
        return t;
    t.language = parts[0].toLower();
    for (int i = 1; i < parts.size(); ++i) {
        const QString &p = parts[i];
        if (p.size() == 4 && t.script.isEmpty() && t.region.isEmpty())
            t.script = p.left(1).toUpper() + p.mid(1).toLower();
        else if ((p.size() == 2 || (p.size() == 3 && p[0].isDigit())) && t.region.isEmpty())
            t.region = p.toUpper();
    }
    if (t.script.isEmpty()) {
        QString probe = t.language;
        if (!t.region.isEmpty())
            probe += u'-' + t.region;
        const QLocale locale(probe);
        if (locale.language() != QLocale::C && locale.language() != QLocale::AnyLanguage)
            t.script = QLocale::scriptToCode(locale.script());
    }
    t.valid = true;
    return t;
}

}  // namespace

QString FMMatchLanguage(const QStringList &preferred, const QStringList &available) {
    struct Have {
        QString code;
        Tag tag;
        bool explicitScript;
    };
    std::vector<Have> have;
    for (const QString &a : available) {
        Tag t = parseTag(a);
        if (t.valid && a != u"Base")
            have.push_back({a, t, QString(a).replace(u'_', u'-').split(u'-').value(1).size() == 4});
    }
    for (const QString &p : preferred) {
        const Tag want = parseTag(p);
        if (!want.valid)
            continue;
        const QString wantCode = QString(p).replace(u'_', u'-').section(u'@', 0, 0);
        // 1. the exact tag
        for (const Have &h : have)
            if (QString(h.code).replace(u'_', u'-').compare(wantCode, Qt::CaseInsensitive) == 0)
                return h.code;
        // 2. language and script ("zh-Hant" for zh-Hant-TW or zh-TW)
        for (const Have &h : have)
            if (h.explicitScript && h.tag.region.isEmpty() && h.tag.language == want.language &&
                h.tag.script == want.script)
                return h.code;
        // 3. the language alone, when it is written in the same script ("de" for de-AT, but
        //    not plain "zh", which is Simplified, for a Traditional reader)
        for (const Have &h : have)
            if (h.tag.language == want.language && h.tag.region.isEmpty() && !h.explicitScript &&
                (want.script.isEmpty() || h.tag.script.isEmpty() || h.tag.script == want.script))
                return h.code;
        // 4. another region of the same language and script ("pt-BR" for pt-PT)
        for (const Have &h : have)
            if (h.tag.language == want.language &&
                (want.script.isEmpty() || h.tag.script.isEmpty() || h.tag.script == want.script))
                return h.code;
    }
    return QStringLiteral("en");
}

FMLocalization::FMLocalization(QString resourcesDir, QStringList preferredLanguages)
    : m_resources(std::move(resourcesDir)), m_preferred(std::move(preferredLanguages)) {
    m_language = FMMatchLanguage(m_preferred, localizations());
}

QStringList FMLocalization::localizations() const {
    QStringList codes;
    if (m_resources.isEmpty())
        return codes;  // outside a bundle: no tables (and never the working folder's)
    const QStringList dirs =
        QDir(m_resources).entryList({QStringLiteral("*.lproj")}, QDir::Dirs, QDir::Name);
    for (const QString &d : dirs) {
        QString code = d.chopped(6);
        if (!code.isEmpty() && code != u"Base")
            codes << code;
    }
    return codes;
}

QString FMLocalization::language() const { return m_language; }

const QHash<QString, QString> &FMLocalization::table(const QString &lang, std::once_flag &once,
                                                     QHash<QString, QString> &cache) const {
    std::call_once(once, [&] {
        if (m_resources.isEmpty())
            return;
        QFile f(m_resources + u'/' + lang + QStringLiteral(".lproj/Localizable.strings"));
        if (f.open(QIODevice::ReadOnly))
            cache = FMParseStrings(f.readAll());
    });
    return cache;
}

QString FMLocalization::text(const QString &key) const {
    const QString found = table(m_language, m_mainOnce, m_main).value(key, kMissing);
    if (found != kMissing)
        return found;
    return table(QStringLiteral("en"), m_englishOnce, m_english).value(key, key);
}

std::optional<QString> FMLocalization::pick(const nlohmann::json &dict) const {
    if (!dict.is_object())
        return std::nullopt;
    auto it = dict.find(m_language.toStdString());
    if (it != dict.end() && it->is_string() && !it->get_ref<const std::string &>().empty())
        return QString::fromStdString(it->get<std::string>());
    auto en = dict.find("en");
    if (en != dict.end() && en->is_string())
        return QString::fromStdString(en->get<std::string>());
    return std::nullopt;
}

QSettings FMOwnPreferences() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("com.brisko.mirror"),
                     QStringLiteral("BriskoMirror"));
}

QStringList FMOwnLanguageChoice() {
    const QVariant v = FMOwnPreferences().value(FMLanguagesKey);
    const QStringList list = v.toStringList();
    return v.isValid() && !list.isEmpty() && !list.first().isEmpty() ? list : QStringList{};
}

QStringList FMPreferredLanguages() {
    QStringList list = FMOwnLanguageChoice();
    list += QLocale::system().uiLanguages();
    return list;
}

FMLocalization &FMMainLocalization() {
    // The own choice first: it takes effect at the launch after it was made.
    static FMLocalization *main = new FMLocalization(
        QString::fromStdString(FMPaths::resourcesDir()), FMPreferredLanguages());
    return *main;
}

QString L(const QString &key) { return FMMainLocalization().text(key); }

QString L(const QString &key, std::initializer_list<FMArg> args) {
    return FMFormat(L(key), args);
}
