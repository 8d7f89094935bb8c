#include "gridmodel.h"

#include "text/utf.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <string>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrelo::widgets {
namespace {

constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kOffsetLimit = std::size_t(std::numeric_limits<std::uint32_t>::max()) + 1;
// Below this a pool is not worth copying to win its garbage back.
constexpr std::size_t kCompactMinimum = 4096;

}  // namespace

template <typename T>
void RowTable<T>::grow(std::size_t rows)
{
    if (rows <= m_size)
        return;
    const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    m_chunks.reserve(chunks);
    while (m_chunks.size() < chunks)
        m_chunks.push_back(std::make_unique<T[]>(kChunkRows));  // value-initialised
    m_size = rows;
}

template <typename T>
void RowTable<T>::shrink(std::size_t rows)
{
    if (rows >= m_size)
        return;
    const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    // The rows dropped from the last chunk kept must read as T{} when the table grows again.
    if (rows % kChunkRows != 0) {
        T *last = m_chunks[chunks - 1].get();
        std::fill(last + rows % kChunkRows, last + std::min(kChunkRows, m_size - (chunks - 1) * kChunkRows), T{});
    }
    m_chunks.resize(chunks);
    if (m_chunks.capacity() > 2 * m_chunks.size() + 16)
        m_chunks.shrink_to_fit();
    m_size = rows;
}

template class RowTable<std::uint32_t>;
template class RowTable<TextColumn::Span>;

std::string_view TextColumn::get(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_spans.size())
        return {};
    const Span s = m_spans[static_cast<std::size_t>(row)];
    if (s.length == 0)
        return {};
    return std::string_view(at(s.offset), s.length);
}

TextColumn::Span *TextColumn::spanFor(std::size_t r, bool empty, int rowCount)
{
    if (r >= m_spans.size()) {
        if (empty)
            return nullptr;
        m_spans.grow(std::max(r + 1, static_cast<std::size_t>(std::max(rowCount, 0))));
    }
    return &m_spans[r];
}

void TextColumn::setSlowly(int row, std::string_view bytes, int rowCount)
{
    if (row < 0)
        return;
    Span *span = spanFor(static_cast<std::size_t>(row), bytes.empty(), rowCount);
    if (!span)
        return;
    Span &s = *span;
    if (bytes.size() <= s.length) {
        // Rewriting a row with text no longer than before (the header row at every refresh,
        // the row two pages share) reuses its bytes instead of growing the pool.
        if (!bytes.empty())
            std::memmove(at(s.offset), bytes.data(), bytes.size());  // may be a part of itself
        m_garbage += s.length - bytes.size();
        s.length = static_cast<std::uint32_t>(bytes.size());
        if (s.length == 0)
            s.offset = 0;
        compactIfWasteful();
        return;
    }
    // The old text stays until the new one is in, so a failure leaves the cell as it was.
    const std::uint32_t offset = append(bytes, std::max(2 * m_blockSize, kFirstBlock));
    m_garbage += s.length;
    s = Span{offset, static_cast<std::uint32_t>(bytes.size())};
    compactIfWasteful();
}

char *TextColumn::reserveSlowly(std::size_t maxBytes)
{
    if (maxBytes == 0)
        return nullptr;
    makeRoom(maxBytes, std::max(2 * m_blockSize, kFirstBlock));
    return at(static_cast<std::uint32_t>(m_end));
}

void TextColumn::commitSlowly(int row, std::size_t size, int rowCount)
{
    if (row < 0)
        return;
    Span *span = spanFor(static_cast<std::size_t>(row), size == 0, rowCount);
    if (!span)
        return;
    // The bytes are in place already, at the end of the pool; the old text becomes garbage.
    m_garbage += span->length;
    if (size == 0) {
        *span = Span{};
    } else {
        *span = Span{static_cast<std::uint32_t>(m_end), static_cast<std::uint32_t>(size)};
        m_end += size;
        m_used += size;
    }
    compactIfWasteful();
}

void TextColumn::truncate(int rows)
{
    const auto keep = static_cast<std::size_t>(std::max(rows, 0));
    if (keep >= m_spans.size())
        return;
    // Whichever side is shorter is counted: a refresh keeps one row of a million.
    std::size_t dropped = 0;
    if (keep < m_spans.size() - keep) {
        std::size_t kept = 0;
        for (std::size_t r = 0; r < keep; ++r)
            kept += m_spans[r].length;
        dropped = m_used - m_garbage - kept;
    } else {
        for (std::size_t r = keep; r < m_spans.size(); ++r)
            dropped += m_spans[r].length;
    }
    m_garbage += dropped;
    // A refresh starts by dropping every data row; their part of the table goes with them.
    m_spans.shrink(keep);
    // Nothing left alive (the kept rows are all empty): the pool goes whole.
    if (m_garbage == m_used) {
        releasePool();
        return;
    }
    compactIfWasteful();
}

void TextColumn::removeRow(int row)
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_spans.size())
        return;
    const auto r = static_cast<std::size_t>(row);
    m_garbage += m_spans[r].length;
    for (std::size_t i = r; i + 1 < m_spans.size(); ++i)
        m_spans[i] = m_spans[i + 1];
    m_spans[m_spans.size() - 1] = Span{};
    compactIfWasteful();
}

std::size_t TextColumn::storageBytes() const
{
    return m_allocated + m_spans.storageBytes() + m_windows.capacity() * sizeof(char *) +
           m_blocks.capacity() * sizeof(std::unique_ptr<char[]>);
}

void TextColumn::makeRoom(std::size_t need, std::size_t nextBlockHint)
{
    if (m_end + need <= m_blockEnd)
        return;
    std::size_t size = need > kWindowSize ? need : std::clamp<std::size_t>(nextBlockHint, 64, kWindowSize);
    size = std::max(size, need);
    startBlock(need, size);
}

std::uint32_t TextColumn::append(std::string_view bytes, std::size_t nextBlockHint)
{
    makeRoom(bytes.size(), nextBlockHint);
    const auto offset = static_cast<std::uint32_t>(m_end);
    if (!bytes.empty())
        std::memcpy(at(offset), bytes.data(), bytes.size());
    m_end += bytes.size();
    m_used += bytes.size();
    return offset;
}

void TextColumn::startBlock(std::size_t need, std::size_t size)
{
    const std::size_t start = m_windows.size() * kWindowSize;
    if (start + need > kOffsetLimit) {
        // Win back the garbage first; a column that still does not fit holds gigabytes of text.
        if (m_garbage > 0) {
            compact();
            if (m_end + need <= m_blockEnd)
                return;
            if (m_windows.size() * kWindowSize + need <= kOffsetLimit)
                return startBlock(need, size);
        }
        throw std::length_error("The grid column holds too much text");
    }
    const std::size_t windows = (size + kWindowSize - 1) / kWindowSize;
    if (m_windows.capacity() < m_windows.size() + windows)
        m_windows.reserve(std::max(m_windows.size() + windows, 2 * m_windows.capacity()));
    // Left uninitialised: its pages are touched only when written.
    m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    for (std::size_t i = 0; i < windows; ++i)
        m_windows.push_back(m_blocks.back().get() + i * kWindowSize);
    // The unused tail of the last block is given up.
    m_garbage += m_blockEnd - m_end;
    m_used += m_blockEnd - m_end;
    m_end = start;
    m_blockEnd = start + size;
    m_blockSize = size;
    m_allocated += size;
}

void TextColumn::releasePool()
{
    std::vector<std::unique_ptr<char[]>>().swap(m_blocks);
    std::vector<char *>().swap(m_windows);
    m_end = m_blockEnd = m_blockSize = m_allocated = m_used = m_garbage = 0;
}

void TextColumn::compactIfWasteful()
{
    if (m_garbage > m_used / 2 && m_used >= kCompactMinimum)
        compact();
}

void TextColumn::compact()
{
    const std::size_t live = m_used - m_garbage;
    if (live == 0) {
        releasePool();
        return;
    }
    // One block exactly the size of what survives (a grid cut down to its header row keeps a
    // few bytes per column). Everything that can fail happens before the first span changes.
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.push_back(std::make_unique_for_overwrite<char[]>(live));
    const std::size_t windowCount = (live + kWindowSize - 1) / kWindowSize;
    std::vector<char *> windows;
    windows.reserve(windowCount);
    for (std::size_t w = 0; w < windowCount; ++w)
        windows.push_back(blocks.back().get() + w * kWindowSize);

    char *to = blocks.back().get();
    std::size_t end = 0;
    for (std::size_t r = 0; r < m_spans.size(); ++r) {
        Span &s = m_spans[r];
        if (s.length == 0)
            continue;
        std::memcpy(to + end, at(s.offset), s.length);
        s.offset = static_cast<std::uint32_t>(end);
        end += s.length;
    }
    m_blocks.swap(blocks);
    m_windows.swap(windows);
    m_end = m_blockEnd = m_blockSize = m_allocated = m_used = live;
    m_garbage = 0;
}


namespace {

constexpr std::size_t kDictionaryBlock = 64 * 1024;
// A column whose dictionary grows past this and past a quarter of its rows holds texts that
// hardly repeat: a span a row costs less than an entry each.
constexpr std::size_t kDictionaryLimit = 1024;
// A column cut down to this many rows or fewer starts coded again, with a fresh dictionary.
constexpr std::size_t kRecodeRows = 1024;
// Shorter texts are not worth a look at the earlier columns.
constexpr std::size_t kTailMinimum = 8;
constexpr std::uint32_t kTailMissLimit = 1024;
// Rows whose number texts are looked up one by one before a table is worth it.
constexpr std::size_t kMadeFew = 16;

std::uint64_t load64(const char *p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint32_t load32(const char *p)
{
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b)
{
    const unsigned __int128 m = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) * (b ^ 0xD6E8FEB86659FD93ull);
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// The texts are short: up to sixteen bytes are read as two overlapping words.
std::uint32_t hashOf(std::string_view text)
{
    const char *p = text.data();
    const std::size_t n = text.size();
    std::uint64_t a, b;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
        for (std::size_t i = 8; i + 8 < n; i += 8)
            a = mix(a, load64(p + i));
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else {
        a = n ? static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
                    static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16
              : 0;
        b = 0;
    }
    return static_cast<std::uint32_t>(mix(a ^ n, b) >> 16);
}

// Short texts compared as two overlapping words each, without a call.
bool sameBytes(const char *a, const char *b, std::size_t n)
{
    if (n >= 8 && n <= 16)
        return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    if (n >= 4 && n < 8)
        return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    return std::memcmp(a, b, n) == 0;
}

// The first n bytes (at most 8) as a little-endian number: byte i is bits 8i to 8i + 7.
std::uint64_t loadLittle(const char *p, std::size_t n)
{
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&w, p, n);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            w |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return w;
}

// A slot of 2^bits for a text, from its length and the words at its two ends.
std::size_t quickSlot(std::string_view text, unsigned bits)
{
    const char *p = text.data();
    const std::size_t n = text.size();
    std::uint64_t a, b;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else {
        a = n ? static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n - 1]) << 8 : 0;
        b = 0;
    }
    const std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ ((b ^ n) * 0xC2B2AE3D27D4EB4Full);
    return static_cast<std::size_t>((h ^ (h >> 29)) >> (64 - bits));
}

// Equal bytes, sixteen at a time where SSE2 is there; texts of any length.
bool equalBytes(const char *a, const char *b, std::size_t n)
{
#if defined(__SSE2__)
    if (n >= 16) {
        auto differ16 = [](const char *x, const char *y) {
            const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x));
            const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(vx, vy)) != 0xFFFF;
        };
        for (std::size_t i = 0; i + 16 < n; i += 16)
            if (differ16(a + i, b + i))
                return false;
        return !differ16(a + n - 16, b + n - 16);
    }
#endif
    return sameBytes(a, b, n);
}

// A canonical decimal (no sign, no leading zero) below 2^31 - 1, as value + 1; else 0.
std::uint32_t decimalCode(std::string_view t)
{
    if (t.empty() || t.size() > 10 || (t[0] == '0' && t.size() > 1))
        return 0;
    std::uint64_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9')
            return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v < 0x7FFFFFFFull ? static_cast<std::uint32_t>(v + 1) : 0;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::int64_t(era) * 146097 + std::int64_t(doe) - 719468;
}

const std::int64_t kTimeBaseDays = daysFromCivil(2000, 1, 1);

// Days of each month of a common year, and days before it.
constexpr unsigned kDaysIn[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr unsigned kDaysBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// "YYYY-MM-DD hh:mm:ss" of a real time from 2000 to 2067, as seconds since 2000 + 1; else 0.
// The text is read as three words, its digits and separators checked a word at a time.
std::uint32_t timeCode(std::string_view t)
{
    if (t.size() != 19)
        return 0;
    const char *p = t.data();
    // Bytes 0-7 "YYYY-MM-", 8-15 "DD hh:mm", 15-18 "m:ss"; byte i of a word is its bits 8i to 8i + 7.
    const std::uint64_t w0 = loadLittle(p, 8), w1 = loadLittle(p + 8, 8), w2 = loadLittle(p + 15, 4);
    constexpr std::uint64_t kDigits0 = 0x00FFFF00FFFFFFFFull;  // bytes 0-3, 5-6
    constexpr std::uint64_t kDigits1 = 0xFFFF00FFFF00FFFFull;  // bytes 0-1, 3-4, 6-7
    constexpr std::uint64_t kDigits2 = 0xFFFF0000ull;          // bytes 2-3 (byte 0 is w1's byte 7)
    // A digit byte is 0x30 to 0x39: its high half 3, also after adding 6.
    auto digits = [](std::uint64_t w, std::uint64_t mask) {
        const std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull & mask, three = 0x3030303030303030ull & mask;
        return (w & high) == three && ((w + 0x0606060606060606ull) & high) == three;
    };
    if (!digits(w0, kDigits0) || !digits(w1, kDigits1) || !digits(w2, kDigits2) ||
        (w0 & ~kDigits0) != 0x2D00002D00000000ull || (w1 & ~kDigits1) != 0x00003A0000200000ull ||
        (w2 & 0xFF00ull) != 0x3A00ull)
        return 0;
    // Each byte's digit times ten plus the next byte's: byte i then holds the two-digit number
    // that starts there (at most 99, so no byte carries into the next).
    auto pairs = [](std::uint64_t w) {
        const std::uint64_t d = w & 0x0F0F0F0F0F0F0F0Full;
        return d * 10 + (d >> 8);
    };
    const std::uint64_t p0 = pairs(w0), p1 = pairs(w1), p2 = pairs(w2);
    auto at = [](std::uint64_t p, int i) { return static_cast<unsigned>((p >> (8 * i)) & 0xFF); };
    const unsigned y = at(p0, 0) * 100 + at(p0, 2);
    const unsigned mo = at(p0, 5), day = at(p1, 0);
    const unsigned h = at(p1, 3), mi = at(p1, 6);
    const unsigned s = at(p2, 2);
    if (y < 2000 || y > 2067 || mo < 1 || mo > 12 || day < 1 || h > 23 || mi > 59 || s > 59)
        return 0;
    // From 2000 to 2067 every fourth year is a leap year, 2000 included.
    const unsigned years = y - 2000;
    const unsigned leap = years % 4 == 0 ? 1 : 0;
    if (day > kDaysIn[mo] + (mo == 2 ? leap : 0))
        return 0;
    const unsigned days = years * 365 + (years + 3) / 4 + kDaysBefore[mo] + (mo > 2 ? leap : 0) + day - 1;
    return days * 86400u + h * 3600u + mi * 60u + s + 1u;
}

char *twoDigits(char *out, unsigned v)
{
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out + 2;
}

std::size_t formatTime(std::uint32_t secs, char *out)
{
    const std::int64_t z = std::int64_t(secs / 86400) + kTimeBaseDays + 719468;
    unsigned rest = secs % 86400;
    const std::int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const auto y = static_cast<unsigned>(std::int64_t(yoe) + era * 400 + (m <= 2));
    char *p = out;
    p = twoDigits(p, y / 100);
    p = twoDigits(p, y % 100);
    *p++ = '-';
    p = twoDigits(p, m);
    *p++ = '-';
    p = twoDigits(p, d);
    *p++ = ' ';
    p = twoDigits(p, rest / 3600);
    rest %= 3600;
    *p++ = ':';
    p = twoDigits(p, rest / 60);
    *p++ = ':';
    p = twoDigits(p, rest % 60);
    return static_cast<std::size_t>(p - out);
}

}  // namespace

std::uint32_t TextDictionary::intern(std::string_view text)
{
    std::uint32_t &recent = m_recent[quickSlot(text, kRecentShift)];
    if (recent != 0) {
        const Entry &e = m_entries[recent - 1];
        if (e.length == text.size() && equalBytes(e.data, text.data(), text.size()))
            return recent - 1;
    }
    const std::uint32_t id = internSlowly(text);
    recent = id + 1;
    return id;
}

std::uint32_t TextDictionary::internSlowly(std::string_view text)
{
    const std::uint32_t h = hashOf(text);
    if (m_slots.empty())
        rehash(64);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
        const std::uint32_t slot = m_slots[i];
        if (slot == 0)
            break;
        const Entry &e = m_entries[slot - 1];
        if (e.hash == h && e.length == text.size() && sameBytes(e.data, text.data(), text.size()))
            return slot - 1;
    }
    if (m_entries.size() >= 0x7FFFFFFFu)
        throw std::length_error("The grid column holds too many distinct texts");
    // The bytes first: the text may lie in memory the growth below would move.
    if (text.size() > m_room) {
        const std::size_t size = std::max(text.size(), kDictionaryBlock);
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_next = m_blocks.back().get();
        m_room = size;
        m_allocated += size;
    }
    char *data = m_next;
    if (!text.empty())
        std::memcpy(data, text.data(), text.size());
    m_next += text.size();
    m_room -= text.size();
    m_entries.push_back(Entry{data, static_cast<std::uint32_t>(text.size()), h});
    const auto id = static_cast<std::uint32_t>(m_entries.size() - 1);
    m_slots[i] = id + 1;
    if (m_entries.size() * 2 > m_slots.size())
        rehash(m_slots.size() * 2);
    return id;
}

void TextDictionary::rehash(std::size_t slotCount)
{
    std::vector<std::uint32_t> table(slotCount, 0);
    const std::size_t mask = slotCount - 1;
    for (std::size_t id = 0; id < m_entries.size(); ++id) {
        std::size_t i = m_entries[id].hash & mask;
        while (table[i] != 0)
            i = (i + 1) & mask;
        table[i] = static_cast<std::uint32_t>(id + 1);
    }
    m_slots.swap(table);
}

void TextDictionary::clear()
{
    std::fill(std::begin(m_recent), std::end(m_recent), 0u);
    std::vector<Entry>().swap(m_entries);
    std::vector<std::uint32_t>().swap(m_slots);
    std::vector<std::unique_ptr<char[]>>().swap(m_blocks);
    m_next = nullptr;
    m_room = 0;
    m_allocated = 0;
}

std::size_t TextDictionary::storageBytes() const
{
    return m_allocated + m_entries.capacity() * sizeof(Entry) + m_slots.capacity() * sizeof(std::uint32_t) +
           m_blocks.capacity() * sizeof(std::unique_ptr<char[]>);
}

std::string_view CellColumn::decode(std::uint32_t code, int row, char *buffer) const
{
    if (code == 0)
        return {};
    if (isTailCode(code)) {
        const std::string_view whole = m_source ? m_source->peek(row, *reinterpret_cast<char(*)[kNumberTextMax]>(buffer))
                                                : std::string_view();
        const std::size_t length = std::min<std::size_t>(code & ~kTailCode, whole.size());
        return whole.substr(whole.size() - length);
    }
    if (code & kDictionaryCode)
        return m_dictionary.text(code & ~kDictionaryCode);
    if (m_numbers == Numbers::Time)
        return std::string_view(buffer, formatTime(code - 1, buffer));
    const auto r = std::to_chars(buffer, buffer + kNumberTextMax, code - 1);
    return std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
}

std::string_view CellColumn::peek(int row, char (&buffer)[kNumberTextMax]) const
{
    if (m_plain)
        return m_text.get(row);
    if (row < 0 || static_cast<std::size_t>(row) >= m_codes.size())
        return {};
    return decode(m_codes[static_cast<std::size_t>(row)], row, buffer);
}

std::int64_t CellColumn::decimal(int row) const
{
    if (m_plain || m_numbers != Numbers::Decimal || row < 0 || static_cast<std::size_t>(row) >= m_codes.size())
        return -1;
    const std::uint32_t code = m_codes[static_cast<std::size_t>(row)];
    if (code == 0 || (code & kDictionaryCode))
        return -1;
    return std::int64_t(code) - 1;
}

bool CellColumn::isEmpty(int row) const
{
    if (m_plain)
        return m_text.get(row).empty();
    if (row < 0 || static_cast<std::size_t>(row) >= m_codes.size())
        return true;
    const std::uint32_t code = m_codes[static_cast<std::size_t>(row)];
    if (code == 0)
        return true;
    // Numbers and tails are never empty; a dictionary entry is what was written.
    if ((code & kDictionaryCode) && !isTailCode(code))
        return m_dictionary.text(code & ~kDictionaryCode).empty();
    return false;
}

std::string_view CellColumn::storedText(int row) const
{
    if (m_plain)
        return m_text.get(row);
    if (row < 0 || static_cast<std::size_t>(row) >= m_codes.size())
        return {};
    const std::uint32_t code = m_codes[static_cast<std::size_t>(row)];
    if (code & kDictionaryCode)
        return get(row);
    return {};
}

std::string_view CellColumn::get(int row) const
{
    if (m_plain)
        return m_text.get(row);
    if (row < 0 || static_cast<std::size_t>(row) >= m_codes.size())
        return {};
    const std::uint32_t code = m_codes[static_cast<std::size_t>(row)];
    if (isTailCode(code)) {
        const std::string_view whole = m_source ? m_source->get(row) : std::string_view();
        const std::size_t length = std::min<std::size_t>(code & ~kTailCode, whole.size());
        return whole.substr(whole.size() - length);
    }
    if (code == 0 || (code & kDictionaryCode))
        return decode(code, row, nullptr);
    // A number: its text is made once and kept until the column changes, so that the view
    // lives as long as one of stored bytes would.
    const auto r = static_cast<std::size_t>(row);
    if (m_madeIndex.size() == 0) {
        for (const auto &[madeRow, index] : m_madeFew)
            if (madeRow == row)
                return m_made.get(static_cast<int>(index));
        if (m_madeFew.size() >= kMadeFew) {
            m_madeIndex.grow(m_codes.size());
            for (const auto &[madeRow, index] : m_madeFew)
                m_madeIndex[static_cast<std::size_t>(madeRow)] = index + 1;
            m_madeFew.clear();
        }
    } else if (const std::uint32_t index = m_madeIndex[r]) {
        return m_made.get(static_cast<int>(index - 1));
    }
    const std::uint32_t index = m_madeCount++;
    char buffer[kNumberTextMax];
    m_made.set(static_cast<int>(index), decode(code, row, buffer), static_cast<int>(index) + 1);
    if (m_madeIndex.size() == 0)
        m_madeFew.emplace_back(row, index);
    else
        m_madeIndex[r] = index + 1;
    return m_made.get(static_cast<int>(index));
}

void CellColumn::forgetMadeTexts() const
{
    std::vector<std::pair<int, std::uint32_t>>().swap(m_madeFew);
    m_madeIndex.clear();
    m_madeCount = 0;
    m_made = TextColumn();
}

void CellColumn::removeRow(int row)
{
    forgetMade();
    if (m_plain) {
        m_text.removeRow(row);
        return;
    }
    if (row < 0 || static_cast<std::size_t>(row) >= m_codes.size())
        return;
    for (auto r = static_cast<std::size_t>(row); r + 1 < m_codes.size(); ++r)
        m_codes[r] = m_codes[r + 1];
    m_codes[m_codes.size() - 1] = 0;
}

bool CellColumn::setTail(int row, std::size_t length, int rowCount)
{
    if (m_plain || row < 0 || length == 0 || length >= (kTailCode ^ 0xFFFFFFFFu))
        return false;
    const auto r = static_cast<std::size_t>(row);
    if (r >= m_codes.size())
        m_codes.grow(std::max(r + 1, static_cast<std::size_t>(std::max(rowCount, 0))));
    m_codes[r] = kTailCode | static_cast<std::uint32_t>(length);
    forgetMade();
    return true;
}

void CellColumn::ownTail(int row)
{
    if (m_plain || row < 0 || static_cast<std::size_t>(row) >= m_codes.size())
        return;
    const std::uint32_t code = m_codes[static_cast<std::size_t>(row)];
    if (!isTailCode(code))
        return;
    char buffer[kNumberTextMax];
    const std::string text(decode(code, row, buffer));
    m_codes[static_cast<std::size_t>(row)] = 0;
    setCoded(row, text, static_cast<int>(m_codes.size()));
}

std::uint32_t CellColumn::codeFor(std::string_view bytes)
{
    if (m_numbers == Numbers::None)
        return internCode(bytes);
    if (m_numbers != Numbers::Time) {
        if (const std::uint32_t code = decimalCode(bytes)) {
            m_numbers = Numbers::Decimal;
            return code;
        }
    }
    if (m_numbers != Numbers::Decimal) {
        if (const std::uint32_t code = timeCode(bytes)) {
            m_numbers = Numbers::Time;
            return code;
        }
    }
    // A column of texts that are not numbers (the header aside) is not tried for numbers again;
    // a number that comes later is kept in the dictionary like any text.
    if (m_numbers == Numbers::Undecided && ++m_undecidedTexts > 16)
        m_numbers = Numbers::None;
    return internCode(bytes);
}

std::uint32_t CellColumn::internCode(std::string_view bytes)
{
    const std::size_t before = m_dictionary.size();
    const std::uint32_t id = m_dictionary.intern(bytes);
    if (m_dictionary.size() != before &&
        ((m_dictionary.size() > kDictionaryLimit && m_dictionary.size() * 4 > m_codes.size()) ||
         id >= (kTailCode & ~kDictionaryCode)))
        return kTurnPlain;
    return kDictionaryCode | id;
}

void CellColumn::setCoded(int row, std::string_view bytes, int rowCount)
{
    if (row < 0)
        return;
    const auto r = static_cast<std::size_t>(row);
    if (r >= m_codes.size()) {
        if (bytes.empty())
            return;
        m_codes.grow(std::max(r + 1, static_cast<std::size_t>(std::max(rowCount, 0))));
    }
    // The bytes may be a view of this column's own texts: what they lie in stays until they are
    // copied.
    std::uint32_t code = 0;
    if (!bytes.empty()) {
        // A column settled on numbers or times tries its own form first, without a call.
        if (m_numbers == Numbers::Decimal)
            code = decimalCode(bytes);
        else if (m_numbers == Numbers::Time)
            code = timeCode(bytes);
        if (code == 0)
            code = m_numbers == Numbers::None ? internCode(bytes) : codeFor(bytes);
    }
    if (code == kTurnPlain) {
        const TextDictionary old = makePlain();
        m_text.set(row, bytes, rowCount);
    } else {
        m_codes[r] = code;
    }
    forgetMade();
}

TextDictionary CellColumn::makePlain()
{
    const std::size_t rows = m_codes.size();
    TextColumn text;
    char buffer[kNumberTextMax];
    for (std::size_t r = 0; r < rows; ++r)
        if (const std::uint32_t code = m_codes[r])
            text.set(static_cast<int>(r), decode(code, static_cast<int>(r), buffer), static_cast<int>(rows));
    m_text = std::move(text);
    m_plain = true;
    m_codes.clear();
    TextDictionary old = std::move(m_dictionary);
    m_dictionary = TextDictionary();
    m_numbers = Numbers::Undecided;
    m_undecidedTexts = 0;
    return old;
}

void CellColumn::recode()
{
    const std::size_t rows = m_plain ? m_text.tableRows() : m_codes.size();
    std::vector<std::string> texts;
    texts.reserve(rows);
    char buffer[kNumberTextMax];
    for (std::size_t r = 0; r < rows; ++r)
        texts.emplace_back(peek(static_cast<int>(r), buffer));
    m_text = TextColumn();
    m_plain = false;
    m_codes.clear();
    m_dictionary.clear();
    m_numbers = Numbers::Undecided;
    m_undecidedTexts = 0;
    for (std::size_t r = 0; r < rows; ++r)
        setCoded(static_cast<int>(r), texts[r], static_cast<int>(rows));
}

char *CellColumn::reserveCoded(std::size_t maxBytes)
{
    if (maxBytes == 0)
        return nullptr;
    if (m_room.size() < maxBytes)
        m_room.resize(maxBytes);
    return m_room.data();
}

void CellColumn::commitCoded(int row, std::size_t size, int rowCount)
{
    setCoded(row, std::string_view(m_room.data(), size), rowCount);
    if (m_room.size() > 4096)
        std::string().swap(m_room);
}

void CellColumn::truncate(int rows)
{
    forgetMade();
    const auto keep = static_cast<std::size_t>(std::max(rows, 0));
    if (m_plain)
        m_text.truncate(rows);
    else
        m_codes.shrink(keep);
    // A refresh cuts the grid to its header row: the next listing decides the form afresh, and
    // dictionary entries of the rows gone are dropped.
    if (keep <= kRecodeRows && (m_plain || m_dictionary.size() > 2 * keep + 16))
        recode();
}

std::size_t CellColumn::storageBytes() const
{
    return m_codes.storageBytes() + m_dictionary.storageBytes() + m_text.storageBytes() + m_room.capacity() +
           m_made.storageBytes() + m_madeIndex.storageBytes() +
           m_madeFew.capacity() * sizeof(std::pair<int, std::uint32_t>);
}

GridModel::GridModel(int colCount, int rowCount, int fixedRows, QObject *parent)
    : QAbstractTableModel(parent),
      m_columns(static_cast<std::size_t>(std::max(colCount, 1))),
      m_sourceOf(m_columns.size(), -1),
      m_tailMisses(m_columns.size(), 0),
      m_hasTails(m_columns.size(), 0),
      m_onlyTailColumn(m_columns.size(), -1),
      m_rowCount(std::max(rowCount, 1)),
      m_fixedRows(std::clamp(fixedRows, 0, std::min(1, m_rowCount - 1)))
{
}

class GridModel::Unheld {
public:
    explicit Unheld(GridModel &model) : m_model(model), m_held(model.holdsNewRows())
    {
        model.announceHeldRows();
        model.m_knownRows = -1;
    }
    ~Unheld()
    {
        if (m_held)
            m_model.m_knownRows = m_model.m_rowCount;
    }
    Unheld(const Unheld &) = delete;
    Unheld &operator=(const Unheld &) = delete;

private:
    GridModel &m_model;
    bool m_held;
};

void GridModel::holdNewRows(bool hold)
{
    if (hold == holdsNewRows())
        return;
    if (hold) {
        m_knownRows = m_rowCount;
        return;
    }
    announceHeldRows();
    m_knownRows = -1;
}

void GridModel::announceHeldRows()
{
    if (m_knownRows < 0 || m_knownRows >= m_rowCount)
        return;
    beginInsertRows(QModelIndex(), modelRows(), m_rowCount - m_fixedRows - 1);
    m_knownRows = m_rowCount;
    endInsertRows();
}

void GridModel::setShownRows(std::vector<int> gridRows)
{
    const Unheld unheld(*this);
    beginResetModel();
    std::vector<int> at(static_cast<std::size_t>(m_rowCount), -1);
    std::size_t kept = 0;
    for (const int r : gridRows) {
        if (r < m_fixedRows || r >= m_rowCount || at[static_cast<std::size_t>(r)] >= 0)
            continue;
        at[static_cast<std::size_t>(r)] = static_cast<int>(kept);
        gridRows[kept++] = r;
    }
    gridRows.resize(kept);
    m_shown = std::move(gridRows);
    m_shownAt = std::move(at);
    m_reordered = true;
    endResetModel();
}

void GridModel::showAllRows()
{
    if (!m_reordered)
        return;
    const Unheld unheld(*this);
    beginResetModel();
    dropShownRows();
    endResetModel();
}

void GridModel::dropShownRows()
{
    m_reordered = false;
    m_shown = {};
    m_shownAt = {};
}

int GridModel::modelRowOf(int gridRow) const
{
    if (gridRow < m_fixedRows || gridRow >= m_fixedRows + modelRows())
        return -1;
    if (!m_reordered)
        return gridRow - m_fixedRows;
    return m_shownAt[static_cast<std::size_t>(gridRow)];
}

void GridModel::setGridRowCount(int rows)
{
    rows = std::max(rows, 1);
    if (rows == m_rowCount)
        return;
    if (holdsNewRows() && rows > m_rowCount && !m_reordered) {
        m_rowCount = rows;
        return;
    }
    const Unheld unheld(*this);
    if (m_reordered) {
        beginResetModel();
        dropShownRows();
        endResetModel();
    }
    // The header row stays a header with no data row under it: a listing that found nothing.
    auto dropRows = [&] {
        for (CellColumn &c : m_columns)
            c.truncate(rows);
        if (static_cast<std::size_t>(rows) <= kRecodeRows)
            lookForSourcesAgain();
    };
    if (rows > m_rowCount) {
        beginInsertRows(QModelIndex(), modelRows(), rows - m_fixedRows - 1);
        m_rowCount = rows;
        endInsertRows();
    } else {
        beginRemoveRows(QModelIndex(), rows - m_fixedRows, modelRows() - 1);
        dropRows();
        m_rowCount = rows;
        endRemoveRows();
    }
}

bool GridModel::removeGridRow(int row)
{
    if (row < m_fixedRows || row >= m_rowCount)
        return false;
    const Unheld unheld(*this);
    // The rows below move up one in every column at once (so a row kept as the tail of an
    // earlier column's row still ends that row), then the last row goes: the views hear of the
    // last row's removal and of the changed rows.
    for (CellColumn &column : m_columns)
        column.removeRow(row);
    const int lastChanged = m_rowCount - 2;
    setGridRowCount(m_rowCount - 1);
    const int firstModelRow = row - m_fixedRows;
    const int lastModelRow = lastChanged - m_fixedRows;
    if (firstModelRow <= lastModelRow && lastModelRow < modelRows())
        emit dataChanged(index(firstModelRow, 0), index(lastModelRow, gridColCount() - 1));
    return true;
}

void GridModel::setGridColCount(int cols)
{
    cols = std::max(cols, 1);
    const int old = gridColCount();
    if (cols == old)
        return;
    const Unheld unheld(*this);
    if (m_reordered) {
        beginResetModel();
        dropShownRows();
        endResetModel();
    }
    // A column's tails are of an earlier column, so the columns dropped never hold the source
    // of one kept.
    if (cols > old) {
        beginInsertColumns(QModelIndex(), old, cols - 1);
        m_columns.resize(static_cast<std::size_t>(cols));
        m_sourceOf.resize(m_columns.size(), -1);
        lookForSourcesAgain();
        pointSources();
        endInsertColumns();
    } else {
        beginRemoveColumns(QModelIndex(), cols, old - 1);
        m_columns.erase(m_columns.begin() + cols, m_columns.end());
        m_sourceOf.resize(m_columns.size());
        lookForSourcesAgain();
        pointSources();
        endRemoveColumns();
    }
}

bool GridModel::setFixedRows(int rows)
{
    rows = std::clamp(rows, 0, 1);
    if (rows == m_fixedRows)
        return false;
    const Unheld unheld(*this);
    beginResetModel();
    dropShownRows();
    m_fixedRows = rows;
    endResetModel();
    return true;
}

std::string_view GridModel::cellBytes(int col, int row) const
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return {};
    return m_columns[static_cast<std::size_t>(col)].get(row);
}

std::string_view GridModel::cellBytes(int col, int row, CellBuffer &buffer) const
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return {};
    return m_columns[static_cast<std::size_t>(col)].peek(row, buffer.bytes);
}

QString GridModel::cellText(int col, int row) const
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return QString();
    char buffer[kNumberTextMax];
    return displayText(m_columns[static_cast<std::size_t>(col)].peek(row, buffer));
}

char *GridModel::noRoom()
{
    static char none;
    return &none;
}

void GridModel::commitCoded(int col, int row, std::size_t size)
{
    const auto c = static_cast<std::size_t>(col);
    if (m_hasTails[c])
        ownTails(col, row);
    CellColumn &column = m_columns[c];
    // A text that ends the same row of an earlier column (a decoded local path, the decoded
    // full one) is kept as that column's tail.
    // A column that has found no source in a good many texts stops looking until the grid is
    // cut down or its columns change.
    if (size >= kTailMinimum && !column.isPlain() && m_sourceOf[c] != kNoSource) {
        const char *bytes = column.codedRoom();
        const int first = m_sourceOf[c] >= 0 ? m_sourceOf[c] : 0;
        const int last = m_sourceOf[c] >= 0 ? m_sourceOf[c] : col - 1;
        bool found = false;
        for (int s = first; s <= last && !found; ++s) {
            // Texts kept as numbers are too short to end in a text worth the look.
            const std::string_view whole = m_columns[static_cast<std::size_t>(s)].storedText(row);
            if (whole.size() < size || std::memcmp(whole.data() + whole.size() - size, bytes, size) != 0)
                continue;
            found = true;
            if (m_sourceOf[c] < 0) {
                m_sourceOf[c] = s;
                pointSources();
            }
            if (column.setTail(row, size, m_rowCount))
                return;
        }
        if (!found && m_sourceOf[c] == -1 && ++m_tailMisses[c] > kTailMissLimit)
            m_sourceOf[c] = kNoSource;
    }
    column.commit(row, size, m_rowCount);
}

bool GridModel::setCellTail(int col, int row, int sourceCol, std::size_t length)
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount || sourceCol < 0 || sourceCol >= col ||
        length == 0)
        return false;
    const auto c = static_cast<std::size_t>(col);
    // A source is never itself kept as tails: a change of its row would reach only one level.
    if (m_sourceOf[static_cast<std::size_t>(sourceCol)] >= 0)
        return false;
    if (m_sourceOf[c] != sourceCol) {
        if (m_sourceOf[c] >= 0)
            return false;
        m_sourceOf[c] = sourceCol;
        pointSources();
    }
    if (m_columns[static_cast<std::size_t>(sourceCol)].storedText(row).size() < length)
        return false;
    if (m_hasTails[c])
        ownTails(col, row);
    return m_columns[c].setTail(row, length, m_rowCount);
}

std::int64_t GridModel::cellDecimal(int col, int row) const
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return -1;
    return m_columns[static_cast<std::size_t>(col)].decimal(row);
}

bool GridModel::isCellEmpty(int col, int row) const
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return true;
    return m_columns[static_cast<std::size_t>(col)].isEmpty(row);
}

void GridModel::ownTails(int col, int row)
{
    // The usual case: one later column keeps tails of this one (LocPath of Path), and the row,
    // new, is no tail yet.
    if (const int only = m_onlyTailColumn[static_cast<std::size_t>(col)]; only >= 0) {
        CellColumn &tails = m_columns[static_cast<std::size_t>(only)];
        if (tails.isTailAt(row))
            tails.ownTail(row);
        return;
    }
    std::uint32_t left = m_hasTails[static_cast<std::size_t>(col)];
    for (std::size_t d = static_cast<std::size_t>(col) + 1; d < m_columns.size() && left != 0; ++d) {
        if (m_sourceOf[d] != col)
            continue;
        --left;
        if (m_columns[d].isTailAt(row))
            m_columns[d].ownTail(row);
    }
}

void GridModel::lookForSourcesAgain()
{
    m_tailMisses.assign(m_columns.size(), 0);
    for (int &s : m_sourceOf)
        if (s == kNoSource)
            s = -1;
}

void GridModel::pointSources()
{
    m_hasTails.assign(m_columns.size(), 0);
    m_onlyTailColumn.assign(m_columns.size(), -1);
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        const int s = m_sourceOf[c];
        m_columns[c].setSource(s >= 0 ? &m_columns[static_cast<std::size_t>(s)] : nullptr);
        if (s >= 0) {
            const auto source = static_cast<std::size_t>(s);
            m_onlyTailColumn[source] = ++m_hasTails[source] == 1 ? static_cast<int>(c) : -1;
        }
    }
}

void GridModel::cellChanged(int col, int row)
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return;
    if (row < m_fixedRows) {
        emit headerDataChanged(Qt::Horizontal, col, col);
    } else {
        const int shown = modelRowOf(row);
        if (shown < 0)
            return;
        const QModelIndex i = index(shown, col);
        emit dataChanged(i, i, {Qt::DisplayRole});
    }
}

void GridModel::rowsChanged(int first, int last, int minShown, int maxShown)
{
    first = std::max(first, 0);
    last = std::min(last, m_rowCount - 1);
    if (first > last)
        return;
    if (first < m_fixedRows) {
        emit headerDataChanged(Qt::Horizontal, 0, gridColCount() - 1);
        first = m_fixedRows;
    }
    if (m_reordered) {
        for (int r = first; r <= last; ++r) {
            const int shown = modelRowOf(r);
            if (shown >= 0 && shown >= minShown && shown <= maxShown)
                emit dataChanged(index(shown, 0), index(shown, gridColCount() - 1), {Qt::DisplayRole});
        }
        return;
    }
    const int a = std::max(first - m_fixedRows, std::max(minShown, 0));
    const int b = std::min({last - m_fixedRows, maxShown, modelRows() - 1});
    if (a <= b)
        emit dataChanged(index(a, 0), index(b, gridColCount() - 1), {Qt::DisplayRole});
}

QString GridModel::displayText(std::string_view bytes)
{
    if (bytes.empty())
        return QString();
    const auto size = static_cast<qsizetype>(bytes.size());
    if (text::isValidUtf8(bytes))
        return QString::fromUtf8(bytes.data(), size);
    // Any other bytes are the 8-bit code page's: one character each, none dropped.
    QString out(size, Qt::Uninitialized);
    QChar *to = out.data();
    for (const char b : bytes)
        *to++ = QChar(text::cp1251ToUnicode(static_cast<unsigned char>(b)));
    return out;
}

std::size_t GridModel::storageBytes() const
{
    std::size_t total = m_columns.capacity() * sizeof(CellColumn);
    for (const CellColumn &c : m_columns)
        total += c.storageBytes();
    return total;
}

int GridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : shownRowCount();
}

int GridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : gridColCount();
}

QVariant GridModel::data(const QModelIndex &index, int role) const
{
    if (role == Qt::TextAlignmentRole && checkIndex(index, CheckIndexOption::IndexIsValid)) {
        const auto col = static_cast<std::size_t>(index.column());
        if (col < m_rightAligned.size() && m_rightAligned[col])
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    }
    if (role != Qt::DisplayRole || !checkIndex(index, CheckIndexOption::IndexIsValid))
        return QVariant();
    return cellText(index.column(), gridRowAt(index.row()));
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // A caption wider than its column shows whole in the section's tool tip.
    if ((role != Qt::DisplayRole && role != Qt::ToolTipRole) || orientation != Qt::Horizontal || m_fixedRows == 0)
        return QVariant();
    if (section < 0 || section >= gridColCount())
        return QVariant();
    return cellText(section, 0);
}

void GridModel::setRightAligned(int col, bool right)
{
    if (col < 0)
        return;
    if (static_cast<std::size_t>(col) >= m_rightAligned.size())
        m_rightAligned.resize(static_cast<std::size_t>(col) + 1, false);
    m_rightAligned[static_cast<std::size_t>(col)] = right;
}

Qt::ItemFlags GridModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace ostrelo::widgets
