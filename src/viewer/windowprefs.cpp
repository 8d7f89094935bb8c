/*
 * Carries a WindowPrefs between memory and named values under the settings key. Loading goes
 * through small typed readers that answer nullopt for a wrong kind, a failed read or an
 * out-of-range number, so a member is assigned only once its value has passed. Writing mirrors
 * this with the same names, but relies on the caller having opened the key, whereas load selects
 * the root and opens it itself. Whatever write stores must satisfy the checks in load, or it is
 * dropped at the next start.
 */
#include "windowprefs.h"

#include "registry/registry.h"
#include "settings.h"

#include <charconv>
#include <stdexcept>

namespace ostrelo::viewer {
namespace {

using platform::Registry;
using platform::ValueKind;

constexpr const char *kGeometry = "WindowGeometry";
constexpr const char *kColumnWidths = "ColumnWidths";
constexpr const char *kDetailed = "Detailed";
constexpr const char *kWholeMatch = "WholeMatch";
constexpr const char *kPrivates = "Privates";
constexpr const char *kSortColumn = "SortColumn";
constexpr const char *kSortDescending = "SortDescending";
constexpr const char *kSaveFolder = "SaveFolder";
constexpr const char *kObjectPane = "ObjectPane";
constexpr const char *kObjectPaneSplit = "ObjectPaneSplit";
constexpr int kMaxPaneHeight = 20000;
constexpr int kMaxColumnWidth = 10000;

std::optional<std::int32_t> integer(const Registry &reg, const char *name)
{
    if (reg.getDataType(name) != ValueKind::Integer)
        return std::nullopt;
    try {
        return reg.readInteger(name);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Only 0 and 1 count: a stored 2 gives nullopt rather than true.
std::optional<bool> flag(const Registry &reg, const char *name)
{
    const auto v = integer(reg, name);
    if (!v || (*v != 0 && *v != 1))
        return std::nullopt;
    return *v == 1;
}

std::optional<std::string> text(const Registry &reg, const char *name)
{
    if (reg.getDataType(name) != ValueKind::String)
        return std::nullopt;
    try {
        return reg.readString(name);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// "w0,w1,...": each a width in pixels or 0; anything else leaves every width unknown.
std::optional<std::vector<int>> widths(std::string_view s)
{
    std::vector<int> out;
    // The second condition lets an empty text in once, so that it is refused as an empty item.
    while (!s.empty() || out.empty()) {
        const std::size_t comma = s.find(',');
        const std::string_view item = s.substr(0, comma);
        int v = 0;
        // from_chars stops at the first character that is no digit, so "80px" parses as 80 with p
        // short of the end and is refused; an overflow shows in ec.
        const auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        if (item.empty() || ec != std::errc() || p != item.data() + item.size() || v < 0 || v > kMaxColumnWidth)
            return std::nullopt;
        out.push_back(v);
        if (comma == std::string_view::npos)
            break;
        s.remove_prefix(comma + 1);
        // "80," leaves nothing after its comma; without this check the loop would end as if the
        // list were complete.
        if (s.empty())
            return std::nullopt;
    }
    if (out.size() != static_cast<std::size_t>(WindowPrefs::kColumns))
        return std::nullopt;
    return out;
}

}  // namespace

void WindowPrefs::load(Registry &reg)
{
    reg.setRootKey(Registry::RootKey::CurrentUser);
    if (!reg.openKey(Settings::keyPath(), false))
        return;
    if (reg.getDataType(kGeometry) == ValueKind::Binary) {
        try {
            geometry = reg.readBinaryData(kGeometry);
        } catch (const std::exception &) {
            geometry.clear();
        }
    }
    if (const auto t = text(reg, kColumnWidths))
        if (const auto w = widths(*t))
            columnWidths = *w;
    if (const auto v = flag(reg, kDetailed))
        detailed = v;
    if (const auto v = flag(reg, kWholeMatch))
        wholeMatch = v;
    if (const auto v = flag(reg, kPrivates))
        privates = v;
    // Column and direction are taken together or not at all: column 3 without a valid direction
    // leaves both defaults. -1 is accepted because write stores it when no column is set.
    if (const auto col = integer(reg, kSortColumn); col && *col >= -1 && *col < kColumns) {
        if (const auto descending = flag(reg, kSortDescending)) {
            sortColumn = *col;
            sortDescending = *descending;
        }
    }
    if (const auto t = text(reg, kSaveFolder))
        saveFolder = *t;
    if (const auto v = flag(reg, kObjectPane))
        objectPane = v;
    // Zero is refused along with negatives, as it already stands for no height kept.
    if (const auto h = integer(reg, kObjectPaneSplit); h && *h > 0 && *h <= kMaxPaneHeight)
        objectPaneSplit = *h;
}

void WindowPrefs::write(Registry &reg) const
{
    // Skipping an unset value removes nothing: what the key already holds under that name stays.
    if (!geometry.empty())
        reg.writeBinaryData(kGeometry, geometry);
    std::string w;
    // Widths 80, 0, 120 become "80,0,120"; widths() takes the text back only with exactly kColumns
    // items.
    for (std::size_t i = 0; i < columnWidths.size(); ++i)
        w += (i ? "," : "") + std::to_string(columnWidths[i]);
    reg.writeString(kColumnWidths, w);
    if (detailed)
        reg.writeInteger(kDetailed, *detailed ? 1 : 0);
    if (wholeMatch)
        reg.writeInteger(kWholeMatch, *wholeMatch ? 1 : 0);
    if (privates)
        reg.writeInteger(kPrivates, *privates ? 1 : 0);
    reg.writeInteger(kSortColumn, sortColumn);
    reg.writeInteger(kSortDescending, sortDescending ? 1 : 0);
    reg.writeString(kSaveFolder, saveFolder);
    if (objectPane)
        reg.writeInteger(kObjectPane, *objectPane ? 1 : 0);
    if (objectPaneSplit > 0)
        reg.writeInteger(kObjectPaneSplit, objectPaneSplit);
}

}  // namespace ostrelo::viewer
