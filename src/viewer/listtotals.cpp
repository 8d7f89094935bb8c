/*
 * Builds the figures from the bottom up: totalsText joins objectCount and sizeText, and both
 * format their digits through one shared Russian locale.
 */
#include "listtotals.h"

#include <QLocale>

namespace ostrelo::viewer {
namespace {

const QLocale &russian()
{
    static const QLocale l(QLocale::Russian, QLocale::Russia);
    return l;
}

}  // namespace

QString groupedNumber(std::int64_t n)
{
    return russian().toString(static_cast<qlonglong>(n));
}

QString sizeText(std::int64_t bytes)
{
    static const char16_t *const kUnits[] = {u"КБ", u"МБ", u"ГБ", u"ТБ", u"ПБ"};
    // Negative values also end here, so -2048 is shown in bytes, not scaled.
    if (bytes < 1024)
        return groupedNumber(bytes) + QStringLiteral(" Б");
    double v = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // One decimal: a value that would round up to 1024 goes to the next unit.
    while (v >= 1023.95 && unit + 1 < int(std::size(kUnits))) {
        // 1048570 bytes give 1023.99 here, so they read as 1,0 МБ; the last unit takes whatever is
        // left, however large.
        v /= 1024.0;
        ++unit;
    }
    return russian().toString(v, 'f', 1) + QLatin1Char(' ') + QString::fromUtf16(kUnits[unit]);
}

QString objectCount(std::int64_t n)
{
    // Without the sign dropped, -1 % 10 would be -1 and match no form.
    const std::int64_t a = n < 0 ? -n : n;
    const std::int64_t last = a % 10, lastTwo = a % 100;
    const char16_t *noun = u"объектов";
    // 21 takes the singular, but 11 does not; 22 takes "объекта", while 112 keeps the default.
    if (last == 1 && lastTwo != 11)
        noun = u"объект";
    else if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
        noun = u"объекта";
    return groupedNumber(n) + QLatin1Char(' ') + QString::fromUtf16(noun);
}

QString totalsText(std::int64_t objects, std::int64_t bytes)
{
    return objectCount(objects) + QStringLiteral(", ") + sizeText(bytes);
}

}  // namespace ostrelo::viewer
