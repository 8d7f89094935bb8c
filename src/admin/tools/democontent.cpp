/*
 * Builds small sample files of many formats in memory, byte by byte, without any image, archive or
 * media library. The lowest helpers append integers in either byte order; on top of them sit the
 * containers (PNG chunks, RIFF chunks, stored deflate, ZIP) and then one maker per format. The
 * raster pictures and the video take their colours from one shared pixel function, and Office
 * documents are ZIP archives from makeZip. Times and seeds are fixed, so the same arguments give
 * the same bytes. demoContents gathers the results in an order its caller relies on.
 */
#include "admin/tools/democontent.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace ostrelo::admin {
namespace {

// Keeps the low eight bits only, so the wider writers can pass a shifted value without masking it
// first.
void put8(ByteString &b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
}
void le16(ByteString &b, unsigned v)
{
    put8(b, v);
    put8(b, v >> 8);
}
void le32(ByteString &b, std::uint32_t v)
{
    le16(b, v & 0xffff);
    le16(b, v >> 16);
}
void be16(ByteString &b, unsigned v)
{
    put8(b, v >> 8);
    put8(b, v);
}
void be32(ByteString &b, std::uint32_t v)
{
    be16(b, v >> 16);
    be16(b, v & 0xffff);
}
void append(ByteString &b, std::string_view s)
{
    b.insert(b.end(), s.begin(), s.end());
}
void append(ByteString &b, const ByteString &s)
{
    b.insert(b.end(), s.begin(), s.end());
}
ByteString bytesOf(std::string_view s)
{
    return ByteString(s.begin(), s.end());
}

// Channels are wider than a byte so that scaling such as r * 8 needs no casts; pixel() keeps them
// within 0 to 255.
struct Rgb {
    unsigned r, g, b;
};

// The picture all image formats show: a diagonal gradient with a bright disc, so that a
// viewer that opens it shows something recognisable at any size.
Rgb pixel(unsigned x, unsigned y, unsigned w, unsigned h)
{
    // Working in fractions of the size makes the picture the same at any size; w and h must not be
    // zero. Row 0 is the top.
    const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
    const double dx = fx - 0.5, dy = fy - 0.5;
    // 0.07 is the squared radius, so the disc reaches about 0.26 of the width and of the height
    // from the centre, and is an ellipse when the two differ.
    if (dx * dx + dy * dy < 0.07)
        return {250, 200, 40};
    // As fx and fy stay below 1, red runs from 30 to 210, green from 60 to 180 and blue from 200
    // down to 80, all of which fit a byte.
    return {static_cast<unsigned>(30 + 180 * fx), static_cast<unsigned>(60 + 120 * fy),
            static_cast<unsigned>(200 - 120 * fx)};
}

// The checksum that ends a zlib stream. Both sums are reduced at each byte, so they cannot
// overflow. The single byte 97 gives a = 98 and b = 98, hence 0x00620062; empty data gives 1.
std::uint32_t adler32(const ByteString &data)
{
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Deflate without compression: stored blocks only, which every inflater reads.
ByteString deflateStored(const ByteString &data)
{
    ByteString out;
    size_t at = 0;
    // The body runs at least once, so empty input still yields the one final block a deflate
    // stream must have.
    do {
        // A block's length field has 16 bits. 70000 bytes become blocks of 65535 and 4465, and
        // only the second is flagged as last.
        const size_t n = std::min<size_t>(65535, data.size() - at);
        const bool last = at + n == data.size();
        // Bit 0 marks the last block and the next two bits, zero, mean "stored". The rest of the
        // byte is padding, since a stored length starts on a byte boundary.
        put8(out, last ? 1 : 0);
        le16(out, static_cast<unsigned>(n));
        // The length is repeated with its bits inverted, and inflaters reject a block where the
        // two disagree.
        le16(out, static_cast<unsigned>(~n & 0xffff));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < data.size());
    return out;
}

// Wraps the raw stream as PNG needs it. The two header bytes read as a big-endian number must be a
// multiple of 31: 0x7801 is 30721 = 31 * 991. The checksum is big-endian and covers the data
// before deflate, not the blocks.
ByteString zlibStored(const ByteString &data)
{
    ByteString out{0x78, 0x01};
    append(out, deflateStored(data));
    be32(out, adler32(data));
    return out;
}

// The length counts the data alone, while the CRC covers the type and the data together, which is
// why they are joined in one buffer first. Empty data is valid and used for IEND.
void pngChunk(ByteString &png, std::string_view type, const ByteString &data)
{
    be32(png, static_cast<std::uint32_t>(data.size()));
    ByteString typed = bytesOf(type);
    append(typed, data);
    append(png, typed);
    be32(png, crc32(typed.data(), typed.size()));
}

// Bits packed from the most significant end (JPEG, SWF).
class MsbBits final {
public:
    explicit MsbBits(bool jpegStuffing) : m_stuff(jpegStuffing) {}
    // Appends the low count bits of value, highest first; bits above them are ignored. put(5, 3)
    // adds 1, 0, 1.
    void put(std::uint32_t value, unsigned count)
    {
        for (unsigned i = count; i-- > 0;) {
            m_acc = static_cast<std::uint8_t>((m_acc << 1) | ((value >> i) & 1));
            if (++m_n == 8)
                flushByte();
        }
    }
    // Fills up the current byte, or adds nothing when already on a byte boundary: after put(5, 3),
    // padding with ones gives 0xBF. The buffer is moved out, so this is the last call on an
    // object.
    ByteString finish(bool padWithOnes)
    {
        while (m_n != 0)
            put(padWithOnes ? 1 : 0, 1);
        return std::move(m_out);
    }

private:
    void flushByte()
    {
        m_out.push_back(m_acc);
        // In JPEG scan data 0xFF starts a marker, so a data byte of that value is followed by a
        // zero that decoders drop. Bytes completed by padding pass through here as well.
        if (m_stuff && m_acc == 0xff)
            m_out.push_back(0x00);
        m_acc = 0;
        m_n = 0;
    }
    bool m_stuff;
    ByteString m_out;
    std::uint8_t m_acc = 0;
    unsigned m_n = 0;
};

// The size field leaves out the eight header bytes and the padding. Chunks must start at even
// offsets, so odd data gets one more byte that the size does not count: 5 bytes of data take 14 in
// all.
ByteString riffChunk(std::string_view fourcc, const ByteString &data)
{
    ByteString out = bytesOf(fourcc);
    le32(out, static_cast<std::uint32_t>(data.size()));
    append(out, data);
    if (data.size() % 2)
        put8(out, 0);
    return out;
}

// A list is an ordinary chunk whose data begins with the list type, so those four bytes count
// towards its size.
ByteString riffList(std::string_view type, const ByteString &content)
{
    ByteString data = bytesOf(type);
    append(data, content);
    return riffChunk("LIST", data);
}

// Escapes the characters that would end or unbalance a PDF string in round brackets. Other bytes
// pass through unchanged.
std::string pdfString(std::string_view s)
{
    std::string out;
    for (const char c : s) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// RTF carries characters beyond ASCII as \uN? escapes.
std::string rtfText(std::string_view utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            // Backslash and braces are RTF syntax, so literal ones need a backslash. Only plain
            // text may be passed in, as control words would be escaped too.
            if (c == '\\' || c == '{' || c == '}')
                out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t len = 1;
        if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
            len = 3;
        } else {
            // Four-byte sequences, stray continuation bytes and sequences cut off by the end land
            // here. One byte is consumed each time, so the loop always advances.
            cp = '?';
        }
        // RTF takes N as a signed 16-bit number, so code points from 0x8000 up are written as
        // negative: 0xFFFD becomes -3. The trailing "?" is what readers without Unicode support
        // show instead.
        out += "\\u" + std::to_string(cp < 0x8000 ? static_cast<int>(cp) : static_cast<int>(cp) - 0x10000) + "?";
        i += len;
    }
    return out;
}

// Builds the smallest word processing package: a content type list, a relationship naming the main
// part, and that part. The macros flag changes only the declared type of the main part and the
// heading text; no macro code goes into the package.
ByteString officeDocument(bool macros)
{
    const std::string mainType = macros ? "application/vnd.ms-word.document.macroEnabled.main+xml"
                                        : "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" ContentType=\"" +
        mainType + "\"/></Types>";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>";
    // Inserted into the XML as it stands, so it must not contain "<" or "&".
    const std::string body = macros ? "Отчёт о продажах (документ с макросами)" : "Протокол совещания отдела";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
        "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>" +
        body +
        "</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>Документ из кэша прокси-сервера Qorvan Gate.</w:t></w:r></w:p>"
        "</w:body></w:document>";
    return makeZip({{"[Content_Types].xml", bytesOf(types)},
                    {"_rels/.rels", bytesOf(rels)},
                    {"word/document.xml", bytesOf(document)}});
}

// A xorshift generator; seed must not be zero, because zero stays zero through the shifts and
// every byte would be 0.
ByteString pseudoRandomBytes(size_t n, std::uint64_t seed)
{
    ByteString out(n);
    for (auto &b : out) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

}  // namespace

ByteString makePng(unsigned w, unsigned h)
{
    // The fixed PNG signature. Its high first byte and mixed line endings let readers notice a
    // file damaged by a text-mode transfer.
    ByteString png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ByteString ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    pngChunk(png, "IHDR", ihdr);
    ByteString raw;
    for (unsigned y = 0; y < h; ++y) {
        // Each row starts with its own filter byte, so raw holds h * (1 + 3 * w) bytes: 18496 for
        // 96 x 64, which fits one stored block.
        raw.push_back(0);  // filter: none
        for (unsigned x = 0; x < w; ++x) {
            const Rgb p = pixel(x, y, w, h);
            raw.insert(raw.end(), {static_cast<std::uint8_t>(p.r), static_cast<std::uint8_t>(p.g),
                                   static_cast<std::uint8_t>(p.b)});
        }
    }
    pngChunk(png, "IDAT", zlibStored(raw));
    pngChunk(png, "IEND", {});
    return png;
}

ByteString makeGif(unsigned w, unsigned h)
{
    // A palette of 4 x 8 x 4 levels; the LZW stream holds literal codes only and is reset
    // before its code width would grow, which any decoder reads.
    ByteString gif = bytesOf("GIF89a");
    le16(gif, w);
    le16(gif, h);
    gif.insert(gif.end(), {0xF6, 0, 0});  // global table of 128 colours
    // The index packs red in bits 5-6, green in bits 2-4 and blue in bits 0-1. The factors stretch
    // the levels over a byte: 3 * 85 = 255 and 7 * 36 = 252. The pixel loop below must pack its
    // codes in the same way.
    for (unsigned i = 0; i < 128; ++i) {
        put8(gif, (i >> 5) * 85);
        put8(gif, ((i >> 2) & 7) * 36);
        put8(gif, (i & 3) * 85);
    }
    // Image descriptor at position 0, 0. The zero after the size means no palette of its own and
    // no interlacing.
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0});
    le16(gif, w);
    le16(gif, h);
    put8(gif, 0);
    // Seven-bit symbols put the clear code at 128 and the end code at 129, and codes start one bit
    // wider, at 8.
    constexpr unsigned kMinCodeSize = 7, kClear = 128, kEnd = 129, kWidth = 8;
    put8(gif, kMinCodeSize);
    ByteString lzw;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    // GIF packs codes from the least significant bit up. At a width of 8 each call yields exactly
    // one byte.
    auto code = [&](unsigned c) {
        acc |= c << bits;
        bits += kWidth;
        while (bits >= 8) {
            lzw.push_back(static_cast<std::uint8_t>(acc & 0xff));
            acc >>= 8;
            bits -= 8;
        }
    };
    unsigned sinceClear = 0;
    code(kClear);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            // A decoder adds a table entry for each code after the first, starting at 130, and
            // would switch to 9-bit codes near 256. 120 literals add 119 entries, up to 248, so
            // the width stays at 8.
            if (sinceClear == 120) {
                code(kClear);
                sinceClear = 0;
            }
            const Rgb p = pixel(x, y, w, h);
            // Scales each channel to its number of levels. The disc colour 250, 200, 40 gives 3,
            // 6, 0 and so code 96 + 24 + 0 = 120, always below the clear code.
            code(((p.r * 4 / 256) << 5) | ((p.g * 8 / 256) << 2) | (p.b * 4 / 256));
            ++sinceClear;
        }
    }
    code(kEnd);
    if (bits > 0)
        lzw.push_back(static_cast<std::uint8_t>(acc & 0xff));
    // GIF image data comes in sub-blocks of at most 255 bytes, each led by its length; the zero
    // length written afterwards ends the list.
    for (size_t at = 0; at < lzw.size(); at += 255) {
        const size_t n = std::min<size_t>(255, lzw.size() - at);
        put8(gif, static_cast<unsigned>(n));
        gif.insert(gif.end(), lzw.begin() + static_cast<std::ptrdiff_t>(at),
                   lzw.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    put8(gif, 0);
    put8(gif, 0x3B);
    return gif;
}

ByteString makeJpeg(unsigned w, unsigned h)
{
    // Baseline JPEG, three components without subsampling, each 8x8 block of one colour: only
    // DC coefficients, coded with two small Huffman tables of our own (the format allows any).
    w = (w + 7) / 8 * 8;
    // Both sizes are rounded up to whole blocks, and the header states the rounded size, so a
    // request for 100 x 60 gives a picture of 104 x 64.
    h = (h + 7) / 8 * 8;
    ByteString j{0xFF, 0xD8};
    j.insert(j.end(), {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    // One quantisation table with all 64 steps equal to 8, which cancels the factor 8 in a flat
    // block's DC coefficient. The length 67 is 2 + 1 + 64.
    j.insert(j.end(), {0xFF, 0xDB, 0, 67, 0});
    for (int i = 0; i < 64; ++i)
        put8(j, 8);
    j.insert(j.end(), {0xFF, 0xC0, 0, 17, 8});
    be16(j, h);
    be16(j, w);
    // Three components, each sampled 1 x 1 and using quantisation table 0.
    j.insert(j.end(), {3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    // DC table 0: the twelve categories, each with a 4-bit code equal to its number.
    j.insert(j.end(), {0xFF, 0xC4});
    // The segment length counts itself and both tables; each 17 is a table's id byte plus its
    // sixteen counts.
    be16(j, 2 + 17 + 12 + 17 + 1);
    put8(j, 0x00);
    // These are the numbers of codes per length. Codes of one length are handed out in symbol
    // order, so twelve 4-bit codes run from 0000 to 1011. That leaves the all-ones code free, as
    // JPEG requires.
    for (int len = 1; len <= 16; ++len)
        put8(j, len == 4 ? 12 : 0);
    for (unsigned v = 0; v < 12; ++v)
        put8(j, v);
    // AC table 0: the end-of-block symbol alone, coded "0".
    put8(j, 0x10);
    for (int len = 1; len <= 16; ++len)
        put8(j, len == 1 ? 1 : 0);
    put8(j, 0x00);
    // Scan header: all three components use DC table 0 and AC table 0, and the scan covers
    // coefficients 0 to 63.
    j.insert(j.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});

    MsbBits bits(true);
    // DC values are coded as the difference from the previous block of the same component,
    // starting from zero, so each component needs its own predictor.
    int predictor[3] = {0, 0, 0};
    for (unsigned by = 0; by < h / 8; ++by) {
        for (unsigned bx = 0; bx < w / 8; ++bx) {
            // Takes the colour at the middle of the block for all of its 64 pixels.
            const Rgb p = pixel(bx * 8 + 4, by * 8 + 4, w, h);
            const double y = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
            const double cb = 128 - 0.168736 * p.r - 0.331264 * p.g + 0.5 * p.b;
            const double cr = 128 + 0.5 * p.r - 0.418688 * p.g - 0.081312 * p.b;
            const double level[3] = {y, cb, cr};
            for (int c = 0; c < 3; ++c) {
                // A flat block's DC coefficient is 8 x (value - 128); quantised by 8.
                const int dc = static_cast<int>(std::lround(level[c])) - 128;
                const int diff = dc - predictor[c];
                predictor[c] = dc;
                // The category is the number of bits in |diff|: 3 for both 5 and -5, and 0 for no
                // change. Differences stay within 255, so it is at most 8, inside the twelve the
                // table offers.
                unsigned category = 0;
                for (int a = std::abs(diff); a > 0; a >>= 1)
                    ++category;
                bits.put(category, 4);
                if (category > 0) {
                    // Negative differences are sent as the low bits of diff - 1, so their first
                    // bit is 0: in category 3, 5 goes out as 101 and -5 as 010. Category 0 has no
                    // extra bits.
                    const int v = diff >= 0 ? diff : diff - 1;
                    bits.put(static_cast<std::uint32_t>(v) & ((1u << category) - 1), category);
                }
                bits.put(0, 1);  // end of block
            }
        }
    }
    // JPEG pads the last byte with ones. The end marker is added after that, outside the bit
    // writer, so its 0xFF is not stuffed.
    append(j, bits.finish(true));
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

ByteString makeBmp(unsigned w, unsigned h)
{
    // BMP rows are padded to a multiple of four bytes: 33 pixels take 99 bytes and are stored as
    // 100.
    const unsigned stride = (w * 3 + 3) / 4 * 4;
    const std::uint32_t imageSize = stride * h;
    ByteString b = bytesOf("BM");
    // 54 is the 14-byte file header plus the 40-byte info header, and so also the offset of the
    // pixels, since a 24-bit picture needs no palette.
    le32(b, 54 + imageSize);
    le32(b, 0);
    le32(b, 54);
    le32(b, 40);
    le32(b, w);
    le32(b, h);
    le16(b, 1);
    le16(b, 24);
    le32(b, 0);
    le32(b, imageSize);
    le32(b, 2835);
    le32(b, 2835);
    le32(b, 0);
    le32(b, 0);
    for (unsigned row = 0; row < h; ++row) {
        const unsigned y = h - 1 - row;  // bottom-up
        for (unsigned x = 0; x < w; ++x) {
            const Rgb p = pixel(x, y, w, h);
            // BMP stores blue first.
            b.insert(b.end(), {static_cast<std::uint8_t>(p.b), static_cast<std::uint8_t>(p.g),
                               static_cast<std::uint8_t>(p.r)});
        }
        for (unsigned k = w * 3; k < stride; ++k)
            put8(b, 0);
    }
    return b;
}

// Title and line are written as single bytes in Helvetica with no encoding declared, so plain
// ASCII is what shows as intended.
ByteString makePdf(std::string_view title, std::string_view line)
{
    const std::string content = "BT /F1 24 Tf 72 760 Td (" + pdfString(title) + ") Tj ET\n" +
                                "BT /F1 12 Tf 72 730 Td (" + pdfString(line) + ") Tj ET\n" +
                                "0.2 0.4 0.8 rg 72 600 451 80 re f\n";
    // The position here is the object number less one, and the "N 0 R" references and the trailer
    // use those numbers. Inserting or reordering entries means renumbering them all.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Title (" + pdfString(title) + ") /Producer (Qorvan Gate demo) >>",
    };
    // The comment line of bytes above 127 tells transfer programs that the file is binary.
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < std::size(objects); ++i) {
        // The cross-reference table needs each object's byte offset, so it is noted just before
        // the object is written.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Entry 0 is the head of the free list and is always present, hence offsets.size() + 1 here
    // and in /Size.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t off : offsets) {
        char entry[32];
        // Readers seek straight to an entry, so each must be exactly 20 bytes: ten digits, five
        // digits, the letter, and a space before the newline.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R /Info 6 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return bytesOf(pdf);
}

// Writes the entries uncompressed, building the central directory alongside in the same order and
// appending it at the end. Names and counts must fit 16 bits, and sizes and offsets 32, as there
// is no ZIP64. No entries gives just the 22-byte end record.
ByteString makeZip(const std::vector<std::pair<std::string, ByteString>> &entries)
{
    // DOS time has the hour from bit 11; DOS date has the years since 1980 from bit 9, the month
    // from bit 5 and then the day. A constant stamp keeps the archive's bytes repeatable.
    constexpr unsigned kTime = 12 << 11, kDate = ((2024 - 1980) << 9) | (5 << 5) | 1;
    // Marks names as UTF-8; without it readers may take "прайс.csv" for text in an old code page.
    constexpr unsigned kUtf8Names = 0x0800;
    ByteString zip, central;
    for (const auto &[name, data] : entries) {
        const std::uint32_t crc = crc32(data.data(), data.size());
        // Taken before the local header is written, because the central directory must point at
        // the start of that header.
        const auto offset = static_cast<std::uint32_t>(zip.size());
        le32(zip, 0x04034b50);
        le16(zip, 20);
        le16(zip, kUtf8Names);
        le16(zip, 0);  // stored
        le16(zip, kTime);
        le16(zip, kDate);
        le32(zip, crc);
        // Compressed and original size are the same for stored data.
        le32(zip, static_cast<std::uint32_t>(data.size()));
        le32(zip, static_cast<std::uint32_t>(data.size()));
        le16(zip, static_cast<unsigned>(name.size()));
        le16(zip, 0);
        append(zip, name);
        append(zip, data);

        // The central record repeats the fields of the local header and adds the offset; readers
        // list the archive from here, so the two must agree.
        le32(central, 0x02014b50);
        le16(central, 20);
        le16(central, 20);
        le16(central, kUtf8Names);
        le16(central, 0);
        le16(central, kTime);
        le16(central, kDate);
        le32(central, crc);
        le32(central, static_cast<std::uint32_t>(data.size()));
        le32(central, static_cast<std::uint32_t>(data.size()));
        le16(central, static_cast<unsigned>(name.size()));
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le32(central, 0);
        le32(central, offset);
        append(central, name);
    }
    const auto centralOffset = static_cast<std::uint32_t>(zip.size());
    append(zip, central);
    le32(zip, 0x06054b50);
    le16(zip, 0);
    le16(zip, 0);
    // Entries on this disk and entries in total, equal for an archive in one piece.
    le16(zip, static_cast<unsigned>(entries.size()));
    le16(zip, static_cast<unsigned>(entries.size()));
    le32(zip, static_cast<std::uint32_t>(central.size()));
    le32(zip, centralOffset);
    le16(zip, 0);
    return zip;
}

ByteString makeGzip(const ByteString &data, std::string_view name)
{
    // Signature, method 8 for deflate, and the flag saying a file name follows the header.
    ByteString gz{0x1f, 0x8b, 8, 0x08};
    le32(gz, 1714564800);  // a fixed time, so the bytes never change
    gz.insert(gz.end(), {0, 3});
    append(gz, name);
    // The name ends at its first zero byte, so it must not contain one itself.
    put8(gz, 0);
    // Gzip takes the raw deflate stream, without the zlib header and Adler checksum that PNG uses.
    // Its own trailer holds the CRC and length of the original data, both little-endian.
    append(gz, deflateStored(data));
    le32(gz, crc32(data.data(), data.size()));
    le32(gz, static_cast<std::uint32_t>(data.size()));
    return gz;
}

ByteString makeWav(unsigned milliseconds)
{
    constexpr unsigned kRate = 8000;
    // Multiplying before dividing keeps parts of a second: 400 ms gives 3200 samples. The product
    // fits 32 bits up to about 536,000 ms.
    const unsigned samples = kRate * milliseconds / 1000;
    ByteString fmt;
    le16(fmt, 1);  // PCM
    le16(fmt, 1);
    le32(fmt, kRate);
    // Bytes a second, equal to the sample rate because a mono 8-bit sample is one byte. This and
    // the block size must change with the format.
    le32(fmt, kRate);
    le16(fmt, 1);
    le16(fmt, 8);
    ByteString pcm(samples);
    for (unsigned i = 0; i < samples; ++i) {
        // 440 Hz, fading out so it does not end with a click.
        const double fade = 1.0 - static_cast<double>(i) / samples;
        // 8-bit WAV samples are unsigned with silence at 128, so a swing of 90 stays between 38
        // and 218.
        pcm[i] = static_cast<std::uint8_t>(128 + std::lround(90 * fade * std::sin(2 * std::numbers::pi * 440 * i / kRate)));
    }
    ByteString body = bytesOf("WAVE");
    append(body, riffChunk("fmt ", fmt));
    append(body, riffChunk("data", pcm));
    return riffChunk("RIFF", body);
}

// Nests the chunks from the inside out, since each RIFF size must be known before its chunk is
// written: stream headers into strl, that into hdrl, then the frames and their index. Frames are
// uncompressed bottom-up bitmaps with padded rows, as in makeBmp.
ByteString makeAvi(unsigned w, unsigned h, unsigned frames)
{
    constexpr unsigned kFps = 12;
    const unsigned stride = (w * 3 + 3) / 4 * 4;
    const std::uint32_t frameSize = stride * h;

    ByteString avih;
    // Microseconds per frame, 83333 at 12 frames a second.
    le32(avih, 1000000 / kFps);
    le32(avih, frameSize * kFps);
    le32(avih, 0);
    le32(avih, 0x10);  // has an index
    le32(avih, frames);
    le32(avih, 0);
    le32(avih, 1);
    le32(avih, frameSize);
    le32(avih, w);
    le32(avih, h);
    for (int i = 0; i < 4; ++i)
        le32(avih, 0);

    // Stream header for uncompressed video. The rate is given as a fraction, here 12 / 1, and the
    // last four values are the frame rectangle.
    ByteString strh = bytesOf("vidsDIB ");
    le32(strh, 0);
    le16(strh, 0);
    le16(strh, 0);
    le32(strh, 0);
    le32(strh, 1);
    le32(strh, kFps);
    le32(strh, 0);
    le32(strh, frames);
    le32(strh, frameSize);
    le32(strh, 0xFFFFFFFFu);
    le32(strh, 0);
    le16(strh, 0);
    le16(strh, 0);
    le16(strh, w);
    le16(strh, h);

    ByteString strf;
    // The same 40-byte info header that a BMP file carries, describing one frame.
    le32(strf, 40);
    le32(strf, w);
    le32(strf, h);
    le16(strf, 1);
    le16(strf, 24);
    le32(strf, 0);
    le32(strf, frameSize);
    for (int i = 0; i < 4; ++i)
        le32(strf, 0);

    ByteString strl = riffChunk("strh", strh);
    append(strl, riffChunk("strf", strf));
    ByteString hdrl = riffChunk("avih", avih);
    append(hdrl, riffList("strl", strl));

    ByteString movi, index;
    for (unsigned f = 0; f < frames; ++f) {
        ByteString frame;
        frame.reserve(frameSize);
        // A bright bar moving across the gradient.
        const unsigned bar = f * w / frames;
        for (unsigned row = 0; row < h; ++row) {
            const unsigned y = h - 1 - row;
            for (unsigned x = 0; x < w; ++x) {
                Rgb p = pixel(x, y, w, h);
                if (x >= bar && x < bar + w / 8)
                    p = {240, 240, 240};
                frame.insert(frame.end(), {static_cast<std::uint8_t>(p.b), static_cast<std::uint8_t>(p.g),
                                           static_cast<std::uint8_t>(p.r)});
            }
            for (unsigned k = w * 3; k < stride; ++k)
                put8(frame, 0);
        }
        append(index, "00db");
        le32(index, 0x10);  // key frame
        // Offsets count from the "movi" list type, hence the 4, and point at the chunk header, so
        // this must run before the frame is appended. At 48 x 32 the first frame is at 4 and the
        // second at 4 + 8 + 4608 = 4620.
        le32(index, static_cast<std::uint32_t>(4 + movi.size()));
        le32(index, frameSize);
        append(movi, riffChunk("00db", frame));
    }
    ByteString body = bytesOf("AVI ");
    append(body, riffList("hdrl", hdrl));
    append(body, riffList("movi", movi));
    append(body, riffChunk("idx1", index));
    return riffChunk("RIFF", body);
}

ByteString makeSwf(unsigned w, unsigned h)
{
    MsbBits rect(false);
    // Width of each rectangle value, itself stored in 5 bits. The values are signed, so the
    // largest is 16383 twips, which limits a side to 819 pixels.
    constexpr unsigned kBits = 15;
    rect.put(kBits, 5);
    // The order is left, right, top, bottom. With the leading 5 bits that makes 65, padded with
    // zeros to 9 bytes.
    rect.put(0, kBits);
    rect.put(w * 20, kBits);  // twips
    rect.put(0, kBits);
    rect.put(h * 20, kBits);
    ByteString body = rect.finish(false);
    le16(body, 12 << 8);  // 12 frames a second, 8.8 fixed point
    le16(body, 1);
    // A tag header holds the code above bit 6 and the length of its data in the low six bits, so
    // the length must match the bytes that follow.
    le16(body, (69 << 6) | 4);  // FileAttributes, required first from version 8
    le32(body, 0);
    le16(body, (9 << 6) | 3);  // SetBackgroundColor
    body.insert(body.end(), {0x2a, 0x6f, 0xc9});
    le16(body, 1 << 6);  // ShowFrame
    le16(body, 0);       // End
    ByteString swf = bytesOf("FWS");
    put8(swf, 10);
    // The length covers the whole file, including the 8 bytes of signature, version and length, so
    // the body has to be finished first.
    le32(swf, static_cast<std::uint32_t>(8 + body.size()));
    append(swf, body);
    return swf;
}

ByteString makeElf()
{
    // A complete x86-64 Linux program that exits with status 0: one loadable segment holding
    // the headers and three instructions.
    constexpr std::uint64_t kBase = 0x400000;
    const std::uint8_t code[] = {0xb8, 0x3c, 0, 0, 0, 0x31, 0xff, 0x0f, 0x05};  // exit(0)
    // File header, one program header and the code: 64 + 56 + 9 = 129 bytes. These sizes return in
    // the entry point and the segment lengths.
    const std::uint64_t total = 64 + 56 + sizeof code;
    auto le64 = [](ByteString &b, std::uint64_t v) {
        le32(b, static_cast<std::uint32_t>(v));
        le32(b, static_cast<std::uint32_t>(v >> 32));
    };
    // After the signature: 64-bit, little-endian, version 1, then padding up to 16 bytes.
    ByteString e{0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    le16(e, 2);     // executable
    le16(e, 0x3e);  // x86-64
    le32(e, 1);
    // The entry point is the code's place in memory, 0x400078, right behind both headers.
    le64(e, kBase + 64 + 56);
    // The program header follows the file header directly; there is no section table, so its
    // offset is 0.
    le64(e, 64);
    le64(e, 0);
    le32(e, 0);
    le16(e, 64);
    le16(e, 56);
    le16(e, 1);
    le16(e, 64);
    le16(e, 0);
    le16(e, 0);
    le32(e, 1);  // PT_LOAD
    le32(e, 5);  // read + execute
    // The segment starts at file offset 0, so file and memory positions differ by kBase alone.
    // Offset and address must also agree modulo the alignment of 0x1000, which they do as kBase is
    // a multiple of it.
    le64(e, 0);
    le64(e, kBase);
    le64(e, kBase);
    le64(e, total);
    le64(e, total);
    le64(e, 0x1000);
    e.insert(e.end(), std::begin(code), std::end(code));
    return e;
}

// The order and number of entries are part of the contract: generateDemo pairs them with its
// weights by position, so an entry added, removed or moved here needs the same change there.
std::vector<DemoContent> demoContents()
{
    const std::string html =
        "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Новости компании</title>\n<link rel=\"stylesheet\" href=\"/static/site.css\">\n</head>\n<body>\n"
        "<h1>Новости компании</h1>\n"
        "<p>Сегодня открылся новый офис. Приглашаем клиентов &amp; партнёров на презентацию.</p>\n"
        "<ul><li>Прайс-лист на 2024 год</li><li>Скидки до 50%</li><li>C++ и Qt: курсы для разработчиков</li></ul>\n"
        "<img src=\"/img/logo.png\" alt=\"Логотип\">\n<script src=\"/js/app.js\"></script>\n</body>\n</html>\n";
    const std::string css =
        "/* Оформление сайта */\nbody { font-family: \"DejaVu Sans\", Arial, sans-serif; margin: 2em; color: #223; }\n"
        "h1 { color: #2a6fc9; border-bottom: 2px solid #ccd; }\nul li { line-height: 1.6; }\n"
        "img { max-width: 100%; }\n";
    const std::string js =
        "// Счётчик посещений и подсветка ссылок\n'use strict';\n"
        "document.addEventListener('DOMContentLoaded', () => {\n"
        "  const links = document.querySelectorAll('a');\n"
        "  links.forEach((a) => a.classList.add('external'));\n"
        "  console.log('Загружено ссылок: ' + links.length);\n});\n";
    const std::string json =
        "{\n  \"город\": \"Москва\",\n  \"температура\": -3.5,\n  \"осадки\": \"снег\",\n"
        "  \"ветер\": {\"направление\": \"С-З\", \"скорость\": 4},\n  \"обновлено\": \"2024-05-01T12:00:00+03:00\"\n}\n";
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Лента новостей</title>"
        "<item><title>Курс рубля</title><link>http://news.example.com/rss?id=1</link></item></channel></rss>\n";
    const std::string text = "Инструкция по настройке прокси-сервера\n\n1. Укажите адрес 192.168.0.1, порт 3128.\n"
                             "2. Введите имя пользователя и пароль.\n3. Проверьте доступ к сайтам.\n";
    const std::string csv = "Товар;Цена;Количество\nБумага А4;350;20\nКартридж;2100;3\nСкрепки;45;100\n";
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"120\" viewBox=\"0 0 120 120\">"
        "<rect width=\"120\" height=\"120\" fill=\"#2a6fc9\"/><circle cx=\"60\" cy=\"60\" r=\"40\" fill=\"#fac828\"/>"
        "<text x=\"60\" y=\"66\" font-size=\"16\" text-anchor=\"middle\">Привет</text></svg>\n";
    // Only the visible text goes through rtfText; the control words and braces around it must stay
    // unescaped.
    const std::string rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\f0\\fs28 " +
                            rtfText("Договор поставки № 15") + "\\par\\fs22 " +
                            rtfText("Стороны договорились о следующем.") + "\\par}\n";
    const std::string vrml =
        "#VRML V2.0 utf8\n# Модель склада\nTransform {\n  children [\n    Shape {\n"
        "      appearance Appearance { material Material { diffuseColor 0.2 0.5 0.9 } }\n"
        "      geometry Box { size 4 2 3 }\n    }\n    Transform { translation 0 2 0 children Shape {\n"
        "      appearance Appearance { material Material { diffuseColor 0.9 0.3 0.2 } }\n"
        "      geometry Cone { bottomRadius 2.5 height 1.5 } } }\n  ]\n}\n";

    std::vector<DemoContent> out;
    // Takes its arguments by value and moves them on, so the larger files are not copied again.
    auto add = [&](std::string type, std::string ext, ByteString bytes) {
        out.push_back({std::move(type), std::move(ext), std::move(bytes)});
    };
    add("text/html; charset=utf-8", ".html", bytesOf(html));
    add("text/css", ".css", bytesOf(css));
    add("text/plain; charset=utf-8", ".txt", bytesOf(text));
    add("text/csv; charset=utf-8", ".csv", bytesOf(csv));
    add("application/pdf", ".pdf", makePdf("Annual report 2023", "Qorvan Gate proxy cache: sample document"));
    add("application/rtf", ".rtf", bytesOf(rtf));
    add("application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx", officeDocument(false));
    add("application/javascript", ".js", bytesOf(js));
    // A second script under the other common type name, so both spellings of JavaScript occur.
    add("text/javascript; charset=utf-8", ".js", bytesOf("// Виджет погоды\nwindow.weather = { city: 'Москва' };\n"));
    add("image/png", ".png", makePng(96, 64));
    add("image/gif", ".gif", makeGif(64, 48));
    add("image/jpeg", ".jpg", makeJpeg(96, 64));
    add("image/bmp", ".bmp", makeBmp(32, 24));
    add("image/svg+xml", ".svg", bytesOf(svg));
    add("application/x-shockwave-flash", ".swf", makeSwf(320, 240));
    add("application/json; charset=utf-8", ".json", bytesOf(json));
    add("application/xml", ".xml", bytesOf(xml));
    add("application/vnd.ms-word.document.macroEnabled.12", ".docm", officeDocument(true));
    add("application/zip", ".zip",
        makeZip({{"readme.txt", bytesOf(text)}, {"прайс.csv", bytesOf(csv)}, {"logo.png", makePng(32, 32)}}));
    add("application/gzip", ".gz", makeGzip(bytesOf(html), "index.html"));
    add("application/octet-stream", ".bin", pseudoRandomBytes(4096, 0x9E3779B97F4A7C15ull));
    // The empty extension leaves URLs of this kind ending in their number.
    add("application/x-executable", "", makeElf());
    add("audio/wav", ".wav", makeWav(400));
    add("video/x-msvideo", ".avi", makeAvi(48, 32, 12));
    add("model/vrml", ".wrl", bytesOf(vrml));
    return out;
}

}  // namespace ostrelo::admin
