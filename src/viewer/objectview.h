#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelo::viewer {

// What APIHTTPCacheInfo tells of one object, every text back in its stored bytes.
struct ObjectInfo {
    std::int32_t handle = 0;
    std::string kind, key, url, statusLine, vary, contentEncoding, file;
    int status = 0;
    std::int64_t bodySize = 0;
    bool headersKept = true;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::int64_t>> times;
    // The attributes of the server's freshness judgement, as texts.
    std::map<std::string, std::string> freshness;

    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::int64_t> freshnessNumber(const std::string &name) const;
};

// A reply that is not the document is an error saying so.
ObjectInfo parseObjectInfo(std::u16string_view reply);

// Stored bytes shown as the listing shows them: UTF-8 when they are, else code page 1251.
QString storedText(std::string_view bytes);

// The charset parameter of a Content-Type, lower case; empty when it names none.
std::string charsetOf(std::string_view contentType);

// A body as text: in the Content-Type's charset where it names one this program can decode,
// else UTF-8 when the bytes are, else code page 1251, as the listing reads its texts. A UTF-8
// sequence cut at the end of a shown part is not taken for another code page.
QString bodyText(const QByteArray &bytes, std::string_view contentType);

// Which view shows a body first: an image the readers know by its bytes (or its type), text
// for a textual type or bytes that read as text, else the bytes.
enum class ContentView { Text, Image, Hex };
ContentView chooseView(std::string_view contentType, const QByteArray &head);

// "0 байт", "512 байт", "3,5 КиБ", "1 МиБ", "20 МиБ", "2 ГиБ".
QString paneSizeText(std::int64_t bytes);
// "45 с", "12 мин", "3 ч 12 мин", "1 день", "2 дня", "11 дней".
QString durationText(std::int64_t seconds);

// The tab "Заголовки": status line (or the stored code), headers, and what else the store keeps.
QString headersText(const ObjectInfo &info);
// The first line of "Свежесть": "свежий ещё 3 ч 12 мин" or "устарел 2 дня назад".
QString freshnessSummary(const ObjectInfo &info);
// The whole of "Свежесть": the summary, the lifetime and its source, the age and how it was
// worked out, the proxy's own expiry, and a note when the two disagree.
QStringList freshnessLines(const ObjectInfo &info);

// "показан первый 1 МиБ из 20 МиБ" for a part of a body; empty when the whole is shown.
QString partText(std::int64_t shown, std::int64_t whole, bool decoded);

}  // namespace ostrelo::viewer
