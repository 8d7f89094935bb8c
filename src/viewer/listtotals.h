#pragma once

#include <QString>

#include <cstdint>

namespace ostrelo::viewer {

// Figures as the status line words them, in Russian: numbers grouped as the Russian locale
// groups them, sizes in its unit names with one decimal ("12,3 ГБ"), counts with the noun in
// the form the number takes ("1 объект", "2 объекта", "5 объектов").
QString groupedNumber(std::int64_t n);
QString sizeText(std::int64_t bytes);
QString objectCount(std::int64_t n);
// "1 234 567 объектов, 12,3 ГБ"
QString totalsText(std::int64_t objects, std::int64_t bytes);

}  // namespace ostrelo::viewer
