// What the desktop would run: the declared type, the file's name and its content, together.
#include "mime/mime.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <string>

using namespace ostrelo::platform;

namespace {

// The explicit length keeps embedded zero bytes. Built from the literal alone, a string would stop
// at the first one, cutting the ZIP prefix below from 10 bytes to 5.
std::string bytes(const char *data, std::size_t n)
{
    return std::string(data, n);
}

// An ELF header of the given object kind (2 executable, 3 shared object), little-endian, 64-bit.
std::string elf(unsigned char kind)
{
    // The literal is split because E is a hex digit: written together, \x7fE would be read as one
    // escape.
    std::string h = bytes("\x7f" "ELF\x02\x01\x01\x00", 8);
    h.resize(64, '\0');
    // Offset 16 is the low byte of the two-byte object type. Byte 17 stays zero from the resize,
    // so elf(3) stores 03 00, which is 3 in little-endian order.
    h[16] = static_cast<char>(kind);
    h[18] = 0x3e;  // x86-64
    return h;
}

// A zip archive's first local header, naming its first entry.
std::string zipStartingWith(const std::string &entry)
{
    // Signature, version 20, no flags and method 0 (stored) take 10 bytes; the 16 zeros after them
    // put the name length at offset 26, where the format wants it.
    std::string h = bytes("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10);
    h.append(16, '\0');  // time, date, CRC, sizes
    h.push_back(static_cast<char>(entry.size() & 0xff));
    h.push_back(static_cast<char>(entry.size() >> 8));
    // There is no extra field, so the entry's name starts at offset 30, where a content check has
    // to look for it.
    h.append(2, '\0');
    return h + entry + "content";
}

// Padded to 64 bytes, the size of a DOS header. No PE header follows, so a check has just the MZ
// start to go by.
const std::string kMz = bytes("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00", 16) + std::string(48, '\0');
// Padded to 512 bytes, one header sector. The table uses this content for an installer and for an
// old office document, so these bytes must not say program by themselves.
const std::string kOle = bytes("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(504, '\0');
const std::string kPng = bytes("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);

// A row's type is passed to isProgram() as written, with parameters and capitals, so normalising
// it is part of what is tested.
struct Case {
    const char *what;
    const char *type;
    std::string content;
    bool program;
};

// kMz, kOle and kPng have to be defined above the table: these objects are initialised at run
// time, in order of definition within the file.
const Case kCases[] = {
    // Held back: the declared type, the content or both say program.
    {"Windows program, a type the database does not know", "application/x-msdownload", kMz, true},
    {"the same type in capitals with parameters", "APPLICATION/X-MSDOWNLOAD; name=setup.exe", "data", true},
    {"Windows program by its IANA type", "application/vnd.microsoft.portable-executable", kMz, true},
    {"Windows program declared as bytes", "application/octet-stream", kMz, true},
    {"ELF declared as bytes", "application/octet-stream", elf(2), true},
    {"ELF shared object declared as bytes", "application/octet-stream", elf(3), true},
    {"ELF declared as a picture", "image/png", elf(2), true},
    {"ELF of an unknown kind", "application/octet-stream", elf(0), true},
    {"executable by type", "application/x-executable", "whatever", true},
    {"shell script, a type the database does not know", "application/x-sh", "echo hi\n", true},
    {"shell script by type", "application/x-shellscript", "echo hi\n", true},
    {"script declared as text", "text/plain", "#!/bin/sh\nrm -rf ~\n", true},
    {"node script declared as JavaScript", "application/javascript", "#!/usr/bin/env node\nconsole.log(1)\n", true},
    {"python script declared as bytes", "application/octet-stream", "#!/usr/bin/python3\nprint(1)\n", true},
    {"python source by type", "text/x-python", "print(1)\n", true},
    {"batch file by type", "application/x-bat", "@echo off\r\n", true},
    {"desktop launcher by type", "application/x-desktop", "[Desktop Entry]\nType=Application\nExec=sh\n", true},
    {"desktop launcher declared as text", "text/plain", "[Desktop Entry]\nType=Application\nExec=sh\n", true},
    {"Java archive by type", "application/java-archive", zipStartingWith("META-INF/MANIFEST.MF"), true},
    {"Java archive declared as bytes", "application/octet-stream", zipStartingWith("META-INF/"), true},
    {"Windows installer by type", "application/x-msi", kOle, true},
    {"Windows shortcut by type", "application/x-ms-shortcut", bytes("L\x00\x00\x00\x01\x14\x02\x00", 8), true},
    {"Debian package declared as bytes", "application/octet-stream", "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n", true},
    {"Debian package by type", "application/vnd.debian.binary-package", "!<arch>\n", true},
    {"RPM package declared as bytes", "application/octet-stream", bytes("\xed\xab\xee\xdb\x03\x00\x00\x00", 8) + std::string(88, '\0'), true},
    {"AppImage by type", "application/vnd.appimage", elf(2), true},
    {"shared library by type", "application/x-sharedlib", elf(3), true},
    // Shown: documents, whatever the database makes them inherit.
    {"JSON", "application/json", "{\"a\": [1, 2, 3]}", false},
    {"JSON with a charset", "application/json; charset=utf-8", "{}", false},
    {"JavaScript", "application/javascript", "function f() { return 1; }\n", false},
    {"JavaScript by its text type", "text/javascript", "console.log('x');\n", false},
    {"ECMAScript", "application/ecmascript", "let x = 1;\n", false},
    {"HTML", "text/html", "<!DOCTYPE html><html><body>x</body></html>", false},
    {"SVG", "image/svg+xml", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", false},
    {"plain text", "text/plain", "hello world\n", false},
    {"CSS", "text/css", "body { color: red }\n", false},
    {"XML", "application/xml", "<?xml version=\"1.0\"?><a/>", false},
    {"PNG picture", "image/png", kPng, false},
    {"PDF", "application/pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", false},
    {"ZIP archive", "application/zip", zipStartingWith("readme.txt"), false},
    {"office document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     zipStartingWith("[Content_Types].xml"), false},
    {"OpenDocument text", "application/vnd.oasis.opendocument.text", zipStartingWith("mimetype"), false},
    {"old office document", "application/msword", kOle, false},
    {"bytes of no kind", "application/octet-stream", bytes("\x00\x01\x02\x03\xfe", 5), false},
    {"empty object", "application/octet-stream", "", false},
    {"no type at all", "", "just text", false},
};

// Parameters are cut at the first semicolon for the extension lookup, so
// "APPLICATION/X-MSDOWNLOAD; name=setup.exe" is looked up as "APPLICATION/X-MSDOWNLOAD". Without a
// semicolon find() gives npos and the whole type is used.
TEST(ProgramCheck, TheDeclaredTypeTheNameAndTheContentDecideTogether)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // The name Open gives the file: the handle and the extension of the declared type.
        std::string ext = extensionForContentType(std::string_view(c.type).substr(0, std::string_view(c.type).find(';')));
        // When the lookup gives no extension the name ends in .tmp, which the next test pins as no
        // program, so type and content are left to decide.
        if (ext.empty())
            ext = ".tmp";
        const std::string name = "/tmp/Tmp_42" + ext;
        EXPECT_EQ(isProgram(c.type, name, c.content), c.program) << name;
    }
}

// Checks type, name and content separately, since in the table one of them can hide a wrong answer
// from another.
TEST(ProgramCheck, EachOfTheThreeSaysProgramOnItsOwn)
{
    EXPECT_TRUE(isProgramType("application/x-msdownload"));
    EXPECT_TRUE(isProgramType("  application/x-sh ; x=y"));
    EXPECT_FALSE(isProgramType("application/json"));
    EXPECT_FALSE(isProgramType("application/javascript"));

    EXPECT_TRUE(isProgramFile("/t/Tmp_1.exe"));
    EXPECT_TRUE(isProgramFile("/t/Tmp_1.desktop"));
    EXPECT_TRUE(isProgramFile("/t/Tmp_1.jar"));
    EXPECT_TRUE(isProgramFile("/t/Tmp_1.sh"));
    EXPECT_FALSE(isProgramFile("/t/Tmp_1.js"));
    EXPECT_FALSE(isProgramFile("/t/Tmp_1.json"));
    EXPECT_FALSE(isProgramFile("/t/Tmp_1.tmp"));

    EXPECT_TRUE(isProgramContent(elf(2)));
    // The two characters are enough, without an interpreter after them; a # followed by something
    // else is not.
    EXPECT_TRUE(isProgramContent("#!"));
    EXPECT_FALSE(isProgramContent("# a heading\n"));
    // Shares the eight characters META-INF with a Java archive's first entry but has O where the
    // slash belongs, so the match must include the slash.
    EXPECT_FALSE(isProgramContent(zipStartingWith("META-INFO.txt")));
}

}  // namespace

// The application object refers to argc and argv for as long as it lives, so both have to outlast
// it, as they do here.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
