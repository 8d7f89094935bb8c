// Binary fields in a stated byte order: the order that is not this machine's is the one these
// tests alone run here (the caches' files are read in the native one, the packed listings and
// the registry's numbers in little-endian, which a big-endian machine must swap).
#include "files/fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace ostrelo;

namespace {

const std::string kBytes("\x01\x02\x03\x04\x05\x06\x07\x88", 8);

TEST(Fields, ReadInEitherOrder)
{
    EXPECT_EQ((fields::fieldAt<std::uint8_t, std::endian::big>(kBytes, 7)), 0x88u);
    EXPECT_EQ((fields::fieldAt<std::uint16_t, std::endian::little>(kBytes, 1)), 0x0302u);
    EXPECT_EQ((fields::fieldAt<std::uint16_t, std::endian::big>(kBytes, 1)), 0x0203u);
    EXPECT_EQ((fields::fieldAt<std::uint32_t, std::endian::little>(kBytes, 0)), 0x04030201u);
    EXPECT_EQ((fields::fieldAt<std::uint32_t, std::endian::big>(kBytes, 4)), 0x05060788u);
    EXPECT_EQ((fields::fieldAt<std::int64_t, std::endian::little>(kBytes, 0)),
              static_cast<std::int64_t>(0x8807060504030201ull));
    EXPECT_EQ((fields::fieldAt<std::int64_t, std::endian::big>(kBytes, 0)), 0x0102030405060788ll);
    EXPECT_EQ((fields::fieldAt<std::int32_t, std::endian::big>(kBytes, 4)), 0x05060788);
    EXPECT_EQ((fields::fieldAt<std::int32_t, std::endian::little>(kBytes, 4)), static_cast<std::int32_t>(0x88070605u));
}

TEST(Fields, WrittenBytesReadBackAndLieInTheirOrder)
{
    std::string little, big;
    fields::appendField<std::int32_t, std::endian::little>(little, -2);
    fields::appendField<std::uint16_t, std::endian::little>(little, 0xA1B2);
    fields::appendField<std::int32_t, std::endian::big>(big, -2);
    fields::appendField<std::uint16_t, std::endian::big>(big, 0xA1B2);
    EXPECT_EQ(little, std::string("\xFE\xFF\xFF\xFF\xB2\xA1", 6));
    EXPECT_EQ(big, std::string("\xFF\xFF\xFF\xFE\xA1\xB2", 6));

    std::string record(12, '\0');
    fields::putField<std::uint64_t, std::endian::big>(record, 2, 0x1122334455667788ull);
    EXPECT_EQ(record, std::string("\0\0\x11\x22\x33\x44\x55\x66\x77\x88\0\0", 12));
    EXPECT_EQ((fields::fieldAt<std::uint64_t, std::endian::big>(record, 2)), 0x1122334455667788ull);
    EXPECT_EQ((fields::fieldAt<std::uint64_t, std::endian::little>(record, 2)), 0x8877665544332211ull);

    unsigned char raw[4];
    fields::store<std::int32_t, std::endian::little>(raw, 0x01020304);
    EXPECT_EQ(raw[0], 0x04);
    EXPECT_EQ(raw[3], 0x01);
    EXPECT_EQ((fields::load<std::int32_t, std::endian::little>(raw)), 0x01020304);
}

}  // namespace
