/*
 * Turns the server's XML description of one cached object into an ObjectInfo, and turns that
 * record and the object's body into text for display. parseObjectInfo fills the record; the header
 * and freshness functions then only read it, so they can run in any order and share no other
 * state. Header names, values, keys and the like stay raw bytes in the record and become QString
 * only through storedText. The body takes its own path: chooseView picks image, text or hex from
 * the content type and the first bytes, and bodyText decodes the bytes. A reply that cannot be
 * parsed throws, while absent or malformed fields inside a readable one fall back to defaults.
 */
#include "objectview.h"

#include "dzurl.h"
#include "gridmodel.h"
#include "text/utf.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QXmlStreamReader>

#include <unicode/ucnv.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace ostrelo::viewer {
namespace {

// The result is kept as bytes, not QString, because a header value or key may be in no known
// charset; storedText decides later how to show it.
std::string attrBytes(const QXmlStreamAttributes &attrs, const char *name)
{
    return DecodeURL(attrs.value(QLatin1String(name)).toString().toStdString());
}

std::string lower(std::string_view s)
{
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
    // above 0x7F have where char is signed.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An absent entry and an empty one both give "", so a flag compared with "1" counts as off when
// the server did not send it.
std::string fresh(const ObjectInfo &info, const char *name)
{
    const auto it = info.freshness.find(name);
    return it == info.freshness.end() ? std::string() : it->second;
}

// t is in seconds since the epoch, and the result is in the time zone of the machine running the
// viewer, not the server's.
QString localTime(std::int64_t t)
{
    return QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// The name each kind gives the expiry it recorded.
QString proxyExpiryName(const std::string &kind)
{
    if (kind == "nginx")
        return QStringLiteral("valid_sec");
    if (kind == "apache")
        return QStringLiteral("expire");
    return QStringLiteral("expires");
}

// Russian plural of n: one (1, 21), few (2-4, 22-24), many (the rest).
QString plural(std::int64_t n, const char *one, const char *few, const char *many)
{
    // The last two digits are needed for the teens: 21 ends in 1 and takes the first form, but 11
    // and 111 take the third; 22 takes the second, but 12 and 112 the third.
    const std::int64_t r100 = n % 100, r10 = n % 10;
    const char *word = (r10 == 1 && r100 != 11) ? one : (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14)) ? few : many;
    return QString::number(n) + u' ' + QString::fromUtf8(word);
}

// Bytes that are UTF-8 but for a sequence cut short at the very end.
bool utf8ButTheTail(std::string_view s)
{
    // Walks back over continuation bytes to the lead byte of the last sequence. Three steps
    // suffice, since a four-byte sequence that was cut keeps at most three. With a tail of E2 82,
    // step one skips 82, step two finds E2 and the rest is checked without both. A complete last
    // character also passes, so callers test isValidUtf8 on the whole first.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        return c >= 0xC0 && text::isValidUtf8(s.substr(0, s.size() - back));
    }
    return false;
}

// Decodes through ICU; nullopt means the charset name is unknown or the conversion failed, and the
// caller then tries its own guesses. Bytes malformed for the charset are no failure, as ICU by
// default puts a substitute character in their place.
std::optional<QString> decodeCharset(const QByteArray &bytes, const std::string &charset)
{
    UErrorCode status = U_ZERO_ERROR;
    UConverter *conv = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status) || !conv)
        return std::nullopt;
    QString out;
    out.resize(bytes.size() * 2 + 16);
    // Clears any warning ucnv_open left behind, so that the status afterwards speaks of the
    // conversion alone.
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()),
                                    bytes.constData(), static_cast<int32_t>(bytes.size()), &status);
    // Closed before the status is looked at, so that the failure return does not leak the
    // converter.
    ucnv_close(conv);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace

// Names compare without regard to case, and of repeated headers the first in the reply's order
// wins.
std::optional<std::string> ObjectInfo::header(std::string_view name) const
{
    for (const auto &[n, v] : headers)
        if (text::equalNoCase(n, name))
            return v;
    return std::nullopt;
}

// The whole value must be a number: "12s", an empty string or a number too large for 64 bits gives
// nullopt, the same as a missing entry. Negative numbers are accepted, which Left needs for a
// stale object.
std::optional<std::int64_t> ObjectInfo::freshnessNumber(const std::string &name) const
{
    const auto it = freshness.find(name);
    if (it == freshness.end() || it->second.empty())
        return std::nullopt;
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    if (ec != std::errc() || p != it->second.data() + it->second.size())
        return std::nullopt;
    return v;
}

// Reads the reply as a stream in one pass. Elements before HTTPCacheInfo are ignored, numbers that
// are missing or malformed become 0, and unknown elements are skipped. Throws std::runtime_error
// if the XML is broken or has no HTTPCacheInfo.
ObjectInfo parseObjectInfo(std::u16string_view reply)
{
    QXmlStreamReader xml(QString::fromStdU16String(std::u16string(reply)));
    ObjectInfo info;
    bool root = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        if (xml.name() == u"HTTPCacheInfo") {
            root = true;
            info.handle = a.value(QLatin1String("Handle")).toInt();
            info.kind = attrBytes(a, "Kind");
            info.key = attrBytes(a, "Key");
            info.url = attrBytes(a, "Url");
            info.status = a.value(QLatin1String("Status")).toInt();
            info.statusLine = attrBytes(a, "StatusLine");
            info.bodySize = a.value(QLatin1String("BodySize")).toLongLong();
            info.contentEncoding = attrBytes(a, "ContentEncoding");
            info.vary = attrBytes(a, "Vary");
            info.file = attrBytes(a, "File");
            // Only an explicit "0" means the store keeps no headers; a reply without the attribute
            // counts as keeping them.
            info.headersKept = a.value(QLatin1String("HeadersKept")) != QLatin1String("0");
        } else if (root && xml.name() == u"Header") {
            info.headers.emplace_back(attrBytes(a, "Name"), attrBytes(a, "Value"));
        } else if (root && xml.name() == u"Time") {
            info.times.emplace_back(attrBytes(a, "Name"), a.value(QLatin1String("Value")).toLongLong());
        } else if (root && xml.name() == u"Freshness") {
            // Every attribute goes into the map under its own name, so a new freshness value from
            // the server needs no change here, only a reader in the functions below.
            for (const QXmlStreamAttribute &f : a)
                info.freshness[f.name().toString().toStdString()] = DecodeURL(f.value().toString().toStdString());
        }
    }
    // A reader error also ends the loop above, possibly with info half filled; throwing here keeps
    // such a record from being shown as complete.
    if (xml.hasError() || !root)
        throw std::runtime_error("The server's description of the object cannot be read: " +
                                 (xml.hasError() ? xml.errorString().toStdString() : std::string("no HTTPCacheInfo")));
    return info;
}

// Uses the grid's own conversion, so the same bytes read alike in the grid and in the pane.
QString storedText(std::string_view bytes)
{
    return widgets::GridModel::displayText(bytes);
}

// Walks the parameters after each semicolon and returns the first charset, unquoted and in lower
// case: text/html; Charset="Windows-1251" gives windows-1251. Empty if there is none.
std::string charsetOf(std::string_view contentType)
{
    size_t at = contentType.find(';');
    while (at != std::string_view::npos) {
        const size_t next = contentType.find(';', at + 1);
        const std::string_view param = contentType.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && text::trimBlanks(param.substr(0, eq)).size() == 7 &&
            text::equalNoCase(text::trimBlanks(param.substr(0, eq)), "charset")) {
            std::string_view value = text::trimBlanks(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lower(value);
        }
        at = next;
    }
    return {};
}

// Tries the declared charset first, then UTF-8, then UTF-8 with a cut tail, and last windows-1251.
// A charset declared as UTF-8 is not taken on trust but goes through the same validity check as an
// undeclared one.
QString bodyText(const QByteArray &bytes, std::string_view contentType)
{
    const std::string_view view(bytes.constData(), static_cast<size_t>(bytes.size()));
    const std::string charset = charsetOf(contentType);
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto decoded = decodeCharset(bytes, charset))
            return *decoded;
    }
    if (text::isValidUtf8(view))
        return QString::fromUtf8(bytes);
    // Dropping one byte removes a lone lead byte; of a longer fragment, such as E2 82, the
    // remaining E2 decodes to the replacement character, which is then removed.
    if (utf8ButTheTail(view))
        return QString::fromUtf8(bytes.constData(), bytes.size() - 1).remove(QChar::ReplacementCharacter);
    // The last resort maps each byte to exactly one character, so it cannot fail and the loop
    // fills the whole uninitialized string.
    QString out(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        out[i] = QChar(text::cp1251ToUnicode(static_cast<unsigned char>(bytes[i])));
    return out;
}

// The order of the tests decides: a declared image type, then an image format recognised in the
// bytes, then a textual type, and last a look at the bytes themselves. Thus a PNG sent as
// text/html is shown as a picture.
ContentView chooseView(std::string_view contentType, const QByteArray &head)
{
    const std::string type = lower(text::trimBlanks(contentType.substr(0, contentType.find(';'))));
    if (type.rfind("image/", 0) == 0)
        return ContentView::Image;
    // Compressed bytes are no picture of their own (the SVG reader would try to inflate them).
    if (!head.startsWith("\x1f\x8b")) {
        // QBuffer takes a pointer to a non-const array; the copy shares its data with head and is
        // only read.
        QByteArray copy = head;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        if (!QImageReader::imageFormat(&buffer).isEmpty())
            return ContentView::Image;
    }
    const bool textual = type.rfind("text/", 0) == 0 || type.find("json") != std::string::npos ||
                         type.find("xml") != std::string::npos || type.find("javascript") != std::string::npos ||
                         type == "application/x-www-form-urlencoded";
    if (textual)
        return ContentView::Text;
    // The sample may end in the middle of a character, hence the second check that forgives a cut
    // tail. A zero byte is valid UTF-8, so it is tested separately as the mark of binary data; an
    // empty body goes to Hex.
    const std::string_view sample(head.constData(), static_cast<size_t>(std::min<qsizetype>(head.size(), 8192)));
    if (!sample.empty() && sample.find('\0') == std::string_view::npos &&
        (text::isValidUtf8(sample) || utf8ButTheTail(sample)))
        return ContentView::Text;
    return ContentView::Hex;
}

QString paneSizeText(std::int64_t bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" байт");
    static const char *const kUnits[] = {"КиБ", "МиБ", "ГиБ", "ТиБ"};
    double v = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // Stops at the last unit, so larger sizes stay in ТиБ with a growing number.
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    // One decimal below 10, none above: 1536 bytes gives "1,5 КиБ". A trailing ".0" is cut, also
    // when rounding produced it, as 9.96 becomes "10.0" and then "10".
    QString number = QString::number(v, 'f', v < 10 ? 1 : 0);
    if (number.endsWith(QStringLiteral(".0")))
        number.chop(2);
    number.replace(u'.', u',');
    return number + u' ' + QString::fromUtf8(kUnits[unit]);
}

// Shows the largest unit, rounded down, with minutes added only to hours: 90 gives "1 мин", 5400
// "1 ч 30 мин", 90000 "1 день". Negative input becomes 0, so callers with a past interval must
// negate it first.
QString durationText(std::int64_t s)
{
    s = std::max<std::int64_t>(0, s);
    if (s < 60)
        return QString::number(s) + QStringLiteral(" с");
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral(" мин");
    if (s < 86400) {
        const std::int64_t minutes = (s % 3600) / 60;
        return QString::number(s / 3600) + QStringLiteral(" ч") +
               (minutes ? QStringLiteral(" ") + QString::number(minutes) + QStringLiteral(" мин") : QString());
    }
    return plural(s / 86400, "день", "дня", "дней");
}

QString headersText(const ObjectInfo &info)
{
    QStringList lines;
    if (!info.statusLine.empty())
        lines << storedText(info.statusLine);
    else if (info.status)
        lines << QStringLiteral("HTTP %1 (строку статуса кеш не хранит)").arg(info.status);
    if (!info.headersKept)
        lines << QStringLiteral("(заголовков ответа это хранилище не хранит; тип содержимого — то, что оно помнит)");
    for (const auto &[name, value] : info.headers)
        lines << storedText(name) + QStringLiteral(": ") + storedText(value);
    lines << QString();
    lines << QStringLiteral("Ключ: ") + storedText(info.key);
    if (!info.vary.empty())
        lines << QStringLiteral("Копия Vary: ") + storedText(info.vary);
    lines << QStringLiteral("Тело: %1 (%2 байт)").arg(paneSizeText(info.bodySize)).arg(info.bodySize) +
                 (info.contentEncoding.empty() ? QString()
                                               : QStringLiteral(", хранится в кодировке ") + storedText(info.contentEncoding));
    // Zero and negative times are printed as bare numbers, since as dates they would show a
    // misleading moment around 1970.
    for (const auto &[name, t] : info.times)
        lines << storedText(name) + QStringLiteral(": ") + (t > 0 ? localTime(t) + QStringLiteral(" (%1)").arg(t)
                                                                    : QString::number(t));
    if (!info.file.empty())
        lines << QStringLiteral("Файл: ") + storedText(info.file);
    return lines.join(u'\n');
}

// Without kept headers the proxy's recorded expiry is the only basis, and it needs Now as well.
// With headers the server's own verdict is used: Left of -7200 without Fresh gives "устарел 2 ч
// назад".
QString freshnessSummary(const ObjectInfo &info)
{
    const auto now = info.freshnessNumber("Now");
    const auto proxy = info.freshnessNumber("ProxyExpires");
    if (!info.headersKept || fresh(info, "Source") == "none") {
        if (!info.headersKept && proxy && now) {
            const std::int64_t left = *proxy - *now;
            return left > 0 ? QStringLiteral("свежий ещё ") + durationText(left) + QStringLiteral(" (по сроку прокси)")
                            : QStringLiteral("устарел ") + durationText(-left) + QStringLiteral(" назад (по сроку прокси)");
        }
        if (!info.headersKept)
            return QStringLiteral("срок свежести неизвестен");
        return QStringLiteral("устарел: ответ не даёт срока свежести");
    }
    const std::int64_t left = info.freshnessNumber("Left").value_or(0);
    if (fresh(info, "Fresh") == "1")
        return QStringLiteral("свежий ещё ") + durationText(left);
    return QStringLiteral("устарел ") + durationText(-left) + QStringLiteral(" назад");
}

QStringList freshnessLines(const ObjectInfo &info)
{
    // Missing numbers read as 0, so lines where 0 would look like a real date are guarded by a
    // check that the value was sent or that a source exists.
    const auto n = [&](const char *name) { return info.freshnessNumber(name).value_or(0); };
    QStringList lines;
    lines << freshnessSummary(info) << QString();
    // No Source at all is treated as "none", which leaves how empty below and selects the line
    // saying there is no lifetime.
    const std::string source = fresh(info, "Source").empty() ? "none" : fresh(info, "Source");
    if (info.headersKept) {
        lines << QStringLiteral("По правилам RFC 9111 для общего кеша:");
        QString how;
        if (source == "s-maxage")
            how = QStringLiteral("Cache-Control: s-maxage");
        else if (source == "max-age")
            how = QStringLiteral("Cache-Control: max-age");
        else if (source == "Expires")
            how = QStringLiteral("Expires − Date");
        else if (source == "heuristic")
            how = QStringLiteral("эвристика: 10% от Date − Last-Modified");
        if (how.isEmpty())
            lines << QStringLiteral("  срок свежести: нет (ни s-maxage, ни max-age, ни Expires, ни Last-Modified)");
        else
            lines << QStringLiteral("  срок свежести: %1 (%2 с), %3").arg(durationText(n("Lifetime"))).arg(n("Lifetime")).arg(how);
        lines << QStringLiteral("  Date: ") + localTime(n("DateValue")) +
                     (fresh(info, "DateFromHeader") == "1" ? QString()
                                                              : QStringLiteral(" (заголовка Date нет: время получения ответа)"));
        // The numbers come from the server; nothing is added up here. With apparent age 5, Age 60,
        // delay 2 and 600 in the cache, the age is max(5, 62) + 600 = 662 and shows as "11 мин".
        // Since each part is rounded down on its own, the displayed parts need not sum exactly.
        lines << QStringLiteral("  возраст: %1 = max(кажущийся %2, Age %3 + задержка ответа %4) + время в кеше %5")
                     .arg(durationText(n("CurrentAge")), durationText(n("ApparentAge")), durationText(n("AgeValue")),
                          durationText(n("ResponseDelay")), durationText(n("ResidentTime")));
        if (!fresh(info, "RequestTime").empty())
            lines << QStringLiteral("  запрос отправлен: ") + localTime(n("RequestTime"));
        if (!fresh(info, "ResponseTime").empty())
            lines << QStringLiteral("  ответ получен: ") + localTime(n("ResponseTime"));
        if (source != "none")
            lines << QStringLiteral("  свежий до: ") + localTime(n("ExpiresAt"));
        if (fresh(info, "NoCache") == "1")
            lines << QStringLiteral("  no-cache: перед каждой выдачей кеш обязан проверить ответ у источника");
        if (fresh(info, "MustRevalidate") == "1")
            lines << QStringLiteral("  must-revalidate: устаревший ответ без проверки не выдаётся");
        if (fresh(info, "NoStore") == "1")
            lines << QStringLiteral("  no-store: ответ не должен был попасть в кеш");
    }
    // Stands outside the headers block because a store that keeps no headers can still have
    // recorded an expiry.
    if (const auto proxy = info.freshnessNumber("ProxyExpires")) {
        lines << QString();
        lines << QStringLiteral("Срок, записанный прокси (%1): %2").arg(proxyExpiryName(info.kind), localTime(*proxy));
        if (fresh(info, "Disagrees") == "1") {
            // The sign tells who allows longer: proxy 1600 against 1000 by the rules is 600, "10
            // мин" and "дольше". The magnitude is passed on because durationText would turn a
            // negative gap into 0.
            const std::int64_t gap = *proxy - n("ExpiresAt");
            lines << QStringLiteral("Прокси и правила RFC расходятся на %1: прокси считает %2, чем правила (его "
                                    "собственные настройки срока, например proxy_cache_valid или refresh_pattern)")
                         .arg(durationText(gap < 0 ? -gap : gap),
                              gap > 0 ? QStringLiteral("дольше") : QStringLiteral("короче"));
        }
    }
    return lines;
}

// For stored bytes, an empty result means nothing was left out. Decoded bytes cannot be measured
// against whole, which is the stored size, so a note is returned in every such case and the caller
// must know that the body was cut.
QString partText(std::int64_t shown, std::int64_t whole, bool decoded)
{
    if (!decoded && shown >= whole)
        return {};
    // Exactly 1 MiB needs the singular in Russian, "показан первый 1 МиБ"; other sizes take the
    // plural, as in "показаны первые 64 МиБ".
    const QString part = shown == (1 << 20) ? QStringLiteral("показан первый ") + paneSizeText(shown)
                                            : QStringLiteral("показаны первые ") + paneSizeText(shown);
    if (decoded)
        return part + QStringLiteral(" раскодированного содержимого; хранится ") + paneSizeText(whole);
    return part + QStringLiteral(" из ") + paneSizeText(whole);
}

}  // namespace ostrelo::viewer
