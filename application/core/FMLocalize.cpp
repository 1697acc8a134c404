#include "FMLocalize.h"
#include <cmath>
#include <algorithm>

#include "platform/FMPaths.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStringDecoder>

#include <vector>

// ---- placeholders ----------------------------------------------------------------------------

namespace {

// A position or precision beyond these means nothing more (there are never that many
// arguments, and a double has no more digits), and the count stops growing there: a long run of
// digits in a table can neither overflow it nor ask for gigabytes of zeros.
constexpr int kMaxPosition = 1000000;
constexpr int kMaxPrecision = 64;

// The value as a whole number, when it is one that a long long holds.
bool asLongLong(double v, long long *out) {
    // 2^63 is exact as a double; every finite double below it in magnitude converts.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0)
        return false;
    *out = static_cast<long long>(v);
    return true;
}

// The integer text of any number: infinities and NaN as Qt writes them, values beyond a long
// long in full.
QString integerText(double v) {
    long long n;
    if (asLongLong(v, &n))
        return QString::number(n);
    return std::isfinite(v) ? QString::number(v, 'f', 0) : QString::number(v);
}

}  // namespace

QString FMArg::render(QChar conv, int precision) const {
    if (!m_isNumber)
        return m_text;
    if (conv == u'f')
        return QString::number(m_number, 'f', precision < 0 ? 6 : std::min(precision, kMaxPrecision));
    if (conv == u'@' || conv == u's') {
        // A number given for an object placeholder prints as the number does.
        long long n;
        if (asLongLong(m_number, &n) && m_number == static_cast<double>(n))
            return QString::number(n);
        return QString::number(m_number);
    }
    return integerText(m_number);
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
        // %N$
        int position = -1;
        qsizetype k = j;
        int num = 0;
        while (k < n && format[k].isDigit())
            num = std::min(num * 10 + format[k++].digitValue(), kMaxPosition);
        if (k > j && k < n && format[k] == u'$') {
            position = num;
            j = k + 1;
        }
        // .precision
        int precision = -1;
        if (j < n && format[j] == u'.') {
            ++j;
            precision = 0;
            while (j < n && format[j].isDigit())
                precision = std::min(precision * 10 + format[j++].digitValue(), kMaxPrecision);
        }
        // length modifiers
        while (j < n && (format[j] == u'l' || format[j] == u'z' || format[j] == u'h' ||
                         format[j] == u'q'))
            ++j;
        if (j >= n) {
            out += format.mid(i);
            break;
        }
        const QChar conv = format[j];
        static const QString known = QStringLiteral("@dDiuUsfx");
        if (!known.contains(conv)) {
            out += format.mid(i, j - i + 1);
            i = j;
            continue;
        }
        std::size_t index = position > 0 ? static_cast<std::size_t>(position - 1) : next++;
        if (index < list.size())
            out += list[index].render(conv == u'D' ? u'd' : conv, precision);
        i = j;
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
            while (!atEnd() && m_s[m_i] != u';')
                ++m_i;
            if (!atEnd())
                ++m_i;
        }
        return table;
    }

private:
    bool atEnd() const { return m_i >= m_s.size(); }
    QChar peek() const { return atEnd() ? QChar() : m_s[m_i]; }

    void skipSpace() {
        while (!atEnd()) {
            if (m_s[m_i].isSpace()) {
                ++m_i;
            } else if (m_s.mid(m_i, 2) == u"/*") {
                qsizetype end = m_s.indexOf(u"*/", m_i + 2);
                m_i = end < 0 ? m_s.size() : end + 2;
            } else if (m_s.mid(m_i, 2) == u"//") {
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
        while (!atEnd() && (m_s[m_i].isLetterOrNumber() || QStringLiteral("_.$:/-").contains(m_s[m_i])))
            ++m_i;
        out = m_s.mid(start, m_i - start);
        return !out.isEmpty();
    }

    bool quoted(QString &out) {
        ++m_i;  // opening quote
        while (!atEnd()) {
            QChar c = m_s[m_i++];
            if (c == u'"')
                return true;
            if (c != u'\\') {
                out += c;
                continue;
            }
            if (atEnd())
                return false;
            QChar e = m_s[m_i++];
            switch (e.unicode()) {
            case 'n': out += u'\n'; break;
            case 't': out += u'\t'; break;
            case 'r': out += u'\r'; break;
            case 'U':
            case 'u': {
                bool ok = false;
                uint code = m_s.mid(m_i, 4).toUInt(&ok, 16);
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

FMLocalization::FMLocalization(QString resourcesDir, QStringList preferredLanguages)
    : m_resources(std::move(resourcesDir)), m_preferred(std::move(preferredLanguages)) {
    const QStringList have = localizations();
    auto find = [&](const QString &code) -> QString {
        for (const QString &h : have)
            if (h.compare(code, Qt::CaseInsensitive) == 0)
                return h;
        return {};
    };
    for (QString p : m_preferred) {
        p.replace(u'_', u'-');
        QString hit = find(p);
        if (hit.isEmpty() && p.contains(u'-'))
            hit = find(p.section(u'-', 0, 0));
        if (!hit.isEmpty()) {
            m_language = hit;
            break;
        }
    }
    if (m_language.isEmpty())
        m_language = QStringLiteral("en");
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

FMLocalization &FMMainLocalization() {
    static FMLocalization *main = new FMLocalization(
        QString::fromStdString(FMPaths::resourcesDir()), QLocale::system().uiLanguages());
    return *main;
}

QString L(const QString &key) { return FMMainLocalization().text(key); }

QString L(const QString &key, std::initializer_list<FMArg> args) {
    return FMFormat(L(key), args);
}
