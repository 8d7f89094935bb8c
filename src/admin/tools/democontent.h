#pragma once

#include "admin/base/crc32.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

using ByteString = std::vector<std::uint8_t>;

// A small, valid file of one content type, as a proxy would have cached it.
struct DemoContent {
    std::string contentType;
    std::string extension;  // with its period, for the object's URL
    ByteString bytes;
};

// One or more contents of each of the 13 categories: images that a desktop viewer opens, an
// HTML page, a stylesheet, a script, JSON, a PDF, archives, an office document with and
// without macros, a WAV sound, an AVI film, a Flash movie, a VRML world, an executable, ...
// Built by our own code, the same bytes every time.
std::vector<DemoContent> demoContents();

// The pieces the builders share, exposed for tests that check the files' own checksums.
ByteString makePng(unsigned width, unsigned height);
ByteString makeGif(unsigned width, unsigned height);
ByteString makeJpeg(unsigned width, unsigned height);
ByteString makeBmp(unsigned width, unsigned height);
ByteString makePdf(std::string_view title, std::string_view line);
ByteString makeZip(const std::vector<std::pair<std::string, ByteString>> &entries);
ByteString makeGzip(const ByteString &data, std::string_view name);
ByteString makeWav(unsigned milliseconds);
ByteString makeAvi(unsigned width, unsigned height, unsigned frames);
ByteString makeSwf(unsigned width, unsigned height);
ByteString makeElf();

}  // namespace ostrelo::admin
