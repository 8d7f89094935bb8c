/*
 * Test data is compressed here with zlib and brotli, unpacked again through a DecodingChain and
 * compared with the original. decodersFor turns a Content-Encoding value into decoders, the chain
 * takes the coded bytes through decode in pieces of a chosen size, and finish closes the stream.
 * Decoded bytes reach the test through a sink as they are produced. Further tests cover codings
 * that are left alone, overlong lists, damaged input and the limit on decoded size, which end in
 * an empty decoder list or an AdminError.
 */
#include "admin/object/contentcoding.h"
#include "admin/base/datahome.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace ostrelo::admin {
namespace {

// windowBits as zlib takes them: 31 gzip, 15 zlib, -15 raw deflate.
std::string deflated(const std::string &data, int windowBits)
{
    // zlib reads the allocator fields during init, so they must be zero for it to use its default
    // allocators.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The single deflate call below must finish the stream in one go, so the buffer has to hold
    // the worst case from the start.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotli(const std::string &data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    // In and out value: the capacity going in, the compressed length coming back.
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      data.size(), reinterpret_cast<const uint8_t *>(data.data()), &size,
                                      reinterpret_cast<uint8_t *>(out.data())));
    out.resize(size);
    return out;
}

// Decodes coded in inputs of inStep bytes; every piece handed to the sink is checked for its size.
std::string decodeAll(std::string_view encoding, const std::string &coded, size_t inStep,
                      std::int64_t limit = DecodingChain::kDefaultLimit)
{
    DecodingChain chain(decodersFor(encoding), limit);
    std::string out;
    const DecodedSink sink = [&](std::string_view piece) {
        EXPECT_LE(piece.size(), ContentDecoder::kOutStep);
        EXPECT_FALSE(piece.empty());
        out.append(piece);
    };
    for (size_t at = 0; at < coded.size(); at += inStep)
        chain.decode(std::string_view(coded).substr(at, inStep), sink);
    // Input that breaks off may only be noticed here, so the tests for failures rely on both calls
    // sitting inside decodeAll.
    chain.finish(sink);
    return out;
}

std::string sample()
{
    // The fixed seed gives the same bytes on every run. Every seventh byte is random and the rest
    // cycle through a to m, so the data compresses but does not shrink to almost nothing.
    std::mt19937 rng(7);
    std::string s;
    for (int i = 0; i < 300000; ++i)
        s += static_cast<char>(i % 7 == 0 ? rng() : 'a' + i % 13);
    return s;
}

TEST(ContentCoding, EveryCodingAndListRoundTripsWhateverTheInputPieces)
{
    const std::string data = sample();
    struct Case {
        const char *encoding;
        std::string coded;
    };
    // Lists name codings in the order they were applied, so "gzip, br" is gzipped first and has
    // brotli outermost. "deflate" appears both with the zlib wrapper and raw, and both must
    // decode.
    const Case cases[] = {
        {"gzip", deflated(data, 31)},
        {"x-gzip", deflated(data, 31)},
        {"deflate", deflated(data, 15)},
        {"deflate", deflated(data, -15)},
        {"br", brotli(data)},
        {"gzip, br", brotli(deflated(data, 31))},
        {" GZIP ", deflated(data, 31)},
        {"gzip", deflated(data.substr(0, 1000), 31) + deflated(data.substr(1000), 31)},  // two members
    };
    for (const Case &c : cases)
        for (const size_t step : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.encoding) + " in pieces of " + std::to_string(step));
            if (step == 1 && c.coded.size() > 200000)
                continue;
            EXPECT_EQ(decodeAll(c.encoding, c.coded, step), data);
        }
}

TEST(ContentCoding, UnknownCodingsAreHandedOutAsStored)
{
    // One unknown name is enough to leave the whole list alone: "gzip, zstd" gives no decoders at
    // all.
    for (const char *encoding : {"", "identity", "compress", "gzip, zstd"})
        EXPECT_TRUE(decodersFor(encoding).empty()) << encoding;
}

// Each coding of a chain holds a decoder with its buffers: a stored header that says "gzip"
// twelve thousand times must cost no more than one that says it eight times.
TEST(ContentCoding, ChainsOfMoreThanEightCodingsAreNotDecoded)
{
    const std::string data = sample().substr(0, 5000);
    std::string coded = data, list;
    for (int i = 0; i < 8; ++i) {
        coded = deflated(coded, 31);
        list += i ? ", gzip" : "gzip";
    }
    std::string note = "untouched";
    EXPECT_EQ(decodersFor(list, &note).size(), 8u);
    EXPECT_EQ(note, "untouched");
    EXPECT_EQ(decodeAll(list, coded, 4096), data);
    for (const int n : {9, 12000}) {
        // identity adds no decoder and is not counted, so the note must report 9 for this list of
        // ten names.
        std::string longer = "identity";
        for (int i = 0; i < n; ++i)
            longer += ", gzip";
        EXPECT_TRUE(decodersFor(longer, &note).empty()) << n;
        EXPECT_EQ(note, "the content has " + std::to_string(n) +
                            " content codings, more than the 8 that are undone; it is handed out as stored");
    }
}

TEST(ContentCoding, DamagedOrTruncatedDataFails)
{
    const std::string data = sample();
    const std::string gz = deflated(data, 31), br = brotli(data);
    std::string flipped = gz;
    // XOR with a non-zero value is certain to change the byte. The middle lies in the compressed
    // data, so the damage shows as an invalid code or a checksum mismatch.
    flipped[flipped.size() / 2] ^= 0x55;
    EXPECT_THROW(decodeAll("gzip", gz.substr(0, gz.size() / 2), 4096), AdminError);
    EXPECT_THROW(decodeAll("br", br.substr(0, br.size() / 2), 4096), AdminError);
    EXPECT_THROW(decodeAll("gzip", flipped, 4096), AdminError);
    // Bytes after the end of a zlib stream are an error, whereas a second gzip member after the
    // first is decoded.
    EXPECT_THROW(decodeAll("deflate", deflated(data, 15) + "junk", 4096), AdminError);
}

// A small body that unpacks to far more than the limit stops as soon as the limit is passed, and
// is never unpacked whole into memory: the pieces stay small (checked in decodeAll).
TEST(ContentCoding, ABombStopsAtTheLimit)
{
    // Exactly 16 MiB, so the last check of the loop, with a limit of the same size, also proves
    // that reaching the limit is allowed.
    const std::string zeros(std::size_t{16} << 20, '\0');
    const std::string gz = deflated(zeros, 31), br = brotli(zeros);
    ASSERT_LT(gz.size(), std::size_t{1} << 20);
    for (const auto &[encoding, coded] : {std::pair<const char *, std::string>{"gzip", gz}, {"br", br},
                                          {"gzip, br", brotli(gz)}}) {
        SCOPED_TRACE(encoding);
        std::int64_t handed = 0;
        DecodingChain chain(decodersFor(encoding), std::int64_t{1} << 20);
        const DecodedSink sink = [&](std::string_view piece) { handed += static_cast<std::int64_t>(piece.size()); };
        try {
            chain.decode(coded, sink);
            chain.finish(sink);
            ADD_FAILURE() << "the bomb was decoded whole";
        } catch (const AdminError &e) {
            EXPECT_NE(std::string(e.what()).find("more than 1 MiB"), std::string::npos) << e.what();
        }
        // What was delivered before the exception counts too: the sink must not have received a
        // byte beyond the limit.
        EXPECT_LE(handed, std::int64_t{1} << 20);
        // Within the limit the same content decodes whole.
        EXPECT_EQ(decodeAll(encoding, coded, 1 << 20, std::int64_t{16} << 20).size(), zeros.size());
    }
}

}  // namespace
}  // namespace ostrelo::admin
