/*
 * Computes the MD5 names of response variants and searches for request headers that lead to a
 * given one. variantHash feeds the key's digest and the varying headers through Md5Hasher in a
 * fixed byte order; headersSelecting lists candidate values per header and calls variantHash on
 * each combination until the result equals the wanted name. Both split lists with items, so the
 * spacing of an Accept-Encoding value does not change its hash. The search is bounded and may end
 * without an answer.
 */
#include "admin/stores/nginx/variant.h"

#include "text/utf.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

namespace ostrelo::admin::nginx {
namespace {

// c must lie between 1 and 31, since a shift by 32 is undefined; the table S holds 4 to 23.
std::uint32_t rotl(std::uint32_t x, int c)
{
    return (x << c) | (x >> (32 - c));
}

// MD5 in pieces: update as often as needed, then final once. final writes the padding into the
// same state, so a hasher cannot be used on after it.
class Md5Hasher final {
public:
    // Bytes gather in m_block and each full 64 are compressed, so the way the data is cut does not
    // matter: "ab" then "c" hashes as "abc".
    void update(std::string_view data)
    {
        for (const char c : data) {
            m_block[m_fill++] = static_cast<unsigned char>(c);
            if (m_fill == 64) {
                compress();
                m_fill = 0;
            }
        }
        m_bytes += data.size();
    }
    void update(const Md5 &digest) { update(std::string_view(reinterpret_cast<const char *>(digest.data()), 16)); }

    Md5 final()
    {
        // Taken before the padding, because update counts the padding bytes too.
        const std::uint64_t bits = m_bytes * 8;
        const unsigned char pad = 0x80;
        update(std::string_view(reinterpret_cast<const char *>(&pad), 1));
        const char zero = 0;
        // The last 8 bytes of a block are for the length. With 60 bytes waiting, the 0x80 makes
        // 61, zeros fill and compress that block, and 56 more zeros begin the next.
        while (m_fill != 56)
            update(std::string_view(&zero, 1));
        // Length and digest are written lowest byte first, by shifts, so the result does not
        // depend on the machine's byte order.
        for (int i = 0; i < 8; ++i)
            m_block[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
        compress();
        Md5 out{};
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 4; ++b)
                out[static_cast<std::size_t>(4 * i + b)] = static_cast<unsigned char>(m_state[i] >> (8 * b));
        return out;
    }

private:
    void compress()
    {
        static constexpr std::uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static constexpr int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = static_cast<std::uint32_t>(m_block[4 * i]) | static_cast<std::uint32_t>(m_block[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(m_block[4 * i + 2]) << 16 |
                   static_cast<std::uint32_t>(m_block[4 * i + 3]) << 24;
        std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
        // Each group of 16 steps has its own mixing function and its own order of the message
        // words: step 16 reads word 1 (81 % 16), step 32 word 5 (101 % 16), step 48 word 0.
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // d is saved before the four values move along by one; b has to be read as the old
            // value both for c and for its own sum.
            const std::uint32_t next = d;
            d = c;
            c = b;
            b = b + rotl(a + f + K[i] + m[g], S[i]);
            a = next;
        }
        m_state[0] += a;
        m_state[1] += b;
        m_state[2] += c;
        m_state[3] += d;
    }

    std::uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    unsigned char m_block[64] = {};
    // Below 64 between calls: update empties the block as soon as it is full.
    std::size_t m_fill = 0;
    std::uint64_t m_bytes = 0;
};

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The items of a list as nginx reads Vary and the Accept-* values: separated by spaces and
// commas, an empty item ending the list.
std::vector<std::string_view> items(std::string_view s)
{
    // The items are views into s, so the text behind it must outlive them.
    std::vector<std::string_view> out;
    std::size_t p = 0;
    while (p < s.size()) {
        while (p < s.size() && (s[p] == ' ' || s[p] == ','))
            ++p;
        const std::size_t start = p;
        while (p < s.size() && s[p] != ',' && s[p] != ' ')
            ++p;
        // Separators in a row are skipped together, so this is reached at the end of the text,
        // after a trailing comma or space.
        if (p == start)
            break;
        out.push_back(s.substr(start, p - start));
    }
    return out;
}

bool normalised(std::string_view name)
{
    return text::equalNoCase(name, "Accept-Charset") || text::equalNoCase(name, "Accept-Encoding") ||
           text::equalNoCase(name, "Accept-Language");
}

// Every ordered choice of distinct codings, the empty one included.
void codingLists(const std::vector<std::string> &codings, std::vector<std::string> &out)
{
    // Depth first, each prefix put out before it grows: for "a" and "b" the lists are "", "a", "a,
    // b", "b", "b, a". Six codings give 1957 lists, so each further coding is costly.
    std::vector<bool> used(codings.size(), false);
    std::string current;
    std::function<void()> grow = [&] {
        out.push_back(current);
        for (std::size_t i = 0; i < codings.size(); ++i) {
            if (used[i])
                continue;
            used[i] = true;
            const std::size_t was = current.size();
            current += (current.empty() ? "" : ", ") + codings[i];
            grow();
            // Takes the coding and its separator off again, so that the next one is tried on the
            // same prefix.
            current.resize(was);
            used[i] = false;
        }
    };
    grow();
}

}  // namespace

Md5 md5(std::string_view data)
{
    Md5Hasher h;
    h.update(data);
    return h.final();
}

Md5 variantHash(const Md5 &keyMd5, std::string_view vary, const RequestHeaders &request)
{
    Md5Hasher h;
    h.update(keyMd5);
    std::string low(vary);
    for (char &c : low)
        c = lower(c);
    for (const std::string_view name : items(low)) {
        h.update(name);
        h.update(":");
        // Shared by all lines of one header: two lines with "a" and "b" are hashed as "a,b", like
        // a single line.
        bool multiple = false;
        for (const auto &[headerName, value] : request) {
            if (!text::equalNoCase(headerName, name))
                continue;
            if (!normalised(name)) {
                if (multiple)
                    h.update(",");
                h.update(value);
                multiple = true;
                continue;
            }
            for (const std::string_view item : items(value)) {
                if (multiple)
                    h.update(",");
                h.update(item);
                multiple = true;
            }
        }
        // Written even when the request has no such header, so an absent one still adds its name,
        // the colon and the line end.
        h.update("\r\n");
    }
    return h.final();
}

std::optional<RequestHeaders> headersSelecting(std::string_view key, std::string_view vary,
                                               std::string_view contentEncoding, const FileName &variant)
{
    // Hashed once here; the tries below need just the digest.
    const Md5 keyMd5 = md5(key);
    std::string low(vary);
    for (char &c : low)
        c = lower(c);
    // The candidate values of each header the response varies on; "" sends no such header.
    std::vector<std::pair<std::string, std::vector<std::string>>> choices;
    for (const std::string_view name : items(low)) {
        std::vector<std::string> values;
        if (name == "accept-encoding") {
            std::vector<std::string> codings;
            // The response's own codings go first because they are the likeliest to be in the
            // request, and codingLists starts from the first. Duplicates are dropped so that no
            // list names a coding twice.
            for (const std::string_view c : items(contentEncoding))
                if (std::find(codings.begin(), codings.end(), c) == codings.end())
                    codings.emplace_back(c);
            for (const char *c : {"gzip", "deflate", "br", "identity", "zstd", "compress"})
                if (std::find(codings.begin(), codings.end(), c) == codings.end())
                    codings.emplace_back(c);
            codingLists(codings, values);
        } else {
            // Other headers could hold any text, so absence is the one value tried; a copy made
            // for a particular value of such a header is not found.
            values.emplace_back();
        }
        choices.emplace_back(std::string(name), std::move(values));
    }
    // Every combination, the first header's values changing slowest; a response varying on
    // several lists is rare, and the search stops at a bound well below a second's work.
    constexpr std::size_t kMaxTries = 200'000;
    // One position per header, counted like the digits of a number. All zeros is the first try, in
    // which no header is sent.
    std::vector<std::size_t> at(choices.size(), 0);
    for (std::size_t tries = 0; tries < kMaxTries; ++tries) {
        RequestHeaders headers;
        for (std::size_t i = 0; i < choices.size(); ++i)
            if (!choices[i].second[at[i]].empty())
                headers.emplace_back(choices[i].first, choices[i].second[at[i]]);
        if (variantHash(keyMd5, vary, headers) == variant)
            return headers;
        // Steps the last header and carries to the left when its values run out: with 2 and 3
        // values, (0,2) is followed by (1,0). A carry out of the first header means that every
        // combination has been tried.
        std::size_t i = choices.size();
        while (i > 0) {
            --i;
            if (++at[i] < choices[i].second.size())
                break;
            at[i] = 0;
            if (i == 0)
                return std::nullopt;
        }
        // An empty Vary has one combination, no headers, and the loop above never runs for it;
        // without this the same try would repeat up to the bound.
        if (choices.empty())
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ostrelo::admin::nginx
