/*
 * Quotes words for a shell command line and checks package names, treating just ASCII characters
 * as plain.
 */
#include "FMShellQuote.h"

QString FMShellQuote(const QString &word) {
    bool plain = !word.isEmpty();
    for (QChar c : word)
        plain = plain && c.unicode() < 128 &&
                (c.isLetterOrNumber() || QStringLiteral("_.,:/=+@%-").contains(c));
    if (plain)
        return word;
    QString out = QStringLiteral("'");
    // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (QChar c : word)
        out += c == u'\'' ? QStringLiteral("'\\''") : QString(c);
    return out + u'\'';
}

bool FMIsPackageName(const QString &name) {
    if (name.isEmpty())
        return false;
    for (QChar c : name)
        if (!(c.unicode() < 128 && (c.isLetterOrNumber() || c == u'_' || c == u'.')))
            return false;
    return true;
}
