// Parses and walks cache view pages the way the listing does, next to plain pugixml doing the
// same work, and prints the cost per object. Usage: bench_xml [pages] (default 1000).

#include "xml/xmldocument.h"

#include "text/utf.h"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string_view>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int ObjectsPerPage = 1000;
constexpr const char *Names[] = {"Handle", "Path", "Size", "ContType", "ContTypeTags",
                                 "Host", "LocPath", "User", "CacheTime", "LastModif"};

// A page shaped like the server's reply: ten attributes, about 290 bytes an object.
std::u16string makePage(int page)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<CacheView TotalItems=\"1000000\">\n";
    for (int i = 0; i < ObjectsPerPage; ++i) {
        const std::string n = std::to_string(page * ObjectsPerPage + i);
        xml += " <O Handle=\"" + n + "\" Path=\"http%3A//www.example.com/static/img/" + n +
               ".png\" Size=\"" + std::to_string(1000 + i * 37) +
               "\" ContType=\"image/png\" ContTypeTags=\"I\" Host=\"www.example.com\" LocPath=\"/static/img/" + n +
               ".png\" User=\"user" + std::to_string(i % 50) +
               "\" CacheTime=\"2024-05-01 12:00:00\" LastModif=\"2024-04-30 08:15:00\"/>\n";
    }
    xml += "</CacheView>\n";
    return ostrelo::text::toUtf16(xml);
}

using Clock = std::chrono::steady_clock;

double microsecondsPerObject(Clock::duration d, int pages)
{
    return std::chrono::duration<double, std::micro>(d).count() / (static_cast<double>(pages) * ObjectsPerPage);
}

constexpr unsigned Flags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;

}  // namespace

// Each measurement runs in several rounds interleaved with the others, and the best round
// counts: on a shared machine that is the figure least disturbed by other work.
int main(int argc, char **argv)
{
    const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    constexpr int Rounds = 5;
    const int pagesPerRound = std::max(1, pages / Rounds);
    std::vector<std::u16string> texts;
    for (int p = 0; p < 8; ++p)
        texts.push_back(makePage(p));
    const auto page = [&](int p) -> const std::u16string & { return texts[static_cast<size_t>(p) % texts.size()]; };
    size_t checksum = 0;

    pugi::xml_document pugiDoc;
    ostrelo::platform::XmlDocument ours;
    const auto pugiParse = [&] {
        for (int p = 0; p < pagesPerRound; ++p) {
            pugiDoc.load_buffer(page(p).data(), page(p).size() * 2, Flags, pugi::encoding_utf16);
            checksum += pugiDoc.document_element().first_child() ? 1 : 0;
        }
    };
    const auto oursParse = [&] {
        for (int p = 0; p < pagesPerRound; ++p) {
            ours.loadXML(page(p));
            checksum += ours.documentElement().isNull() ? 0 : 1;
        }
    };
    // Parse, then read all ten attributes of every object.
    const auto pugiWalk = [&] {
        for (int p = 0; p < pagesPerRound; ++p) {
            pugiDoc.load_buffer(page(p).data(), page(p).size() * 2, Flags, pugi::encoding_utf16);
            for (pugi::xml_node o = pugiDoc.document_element().first_child(); o; o = o.next_sibling())
                for (const char *name : Names)
                    checksum += std::char_traits<char>::length(o.attribute(name).value());
        }
    };
    // As the listing does it: the list, the item, the map, then all ten attributes in one walk.
    const auto oursWalk = [&] {
        std::string_view names[std::size(Names)];
        std::copy(std::begin(Names), std::end(Names), names);
        ostrelo::platform::XmlAttribute found[std::size(Names)];
        for (int p = 0; p < pagesPerRound; ++p) {
            ours.loadXML(page(p));
            const ostrelo::platform::XmlNodeList list = ours.documentElement().childNodes();
            const int n = list.length();
            for (int i = 0; i < n; ++i) {
                list.item(i).attributes().getNamedItems(names, found);
                for (const ostrelo::platform::XmlAttribute &a : found)
                    checksum += a.text().size();
            }
        }
    };

    // pugixml's fastest way, as the listing bench's baseline: from UTF-8 in place, reading the
    // same attributes. The UTF-8 texts are made beforehand; each parse works on a fresh copy (the
    // copy, about 0.01 us an object, is timed with it).
    std::vector<std::string> utf8Texts;
    for (const std::u16string &t : texts)
        utf8Texts.push_back(ostrelo::text::toUtf8(t));
    std::string scratch;
    const auto pugi8Walk = [&] {
        for (int p = 0; p < pagesPerRound; ++p) {
            scratch = utf8Texts[static_cast<size_t>(p) % utf8Texts.size()];
            pugiDoc.load_buffer_inplace(scratch.data(), scratch.size(), Flags, pugi::encoding_utf8);
            for (pugi::xml_node o = pugiDoc.document_element().first_child(); o; o = o.next_sibling())
                for (pugi::xml_attribute a = o.first_attribute(); a; a = a.next_attribute())
                    checksum += std::char_traits<char>::length(a.value());
        }
    };
    // One pass over every unit of the UTF-16 text: what reading a reply once costs.
    const auto readOnce = [&] {
        for (int p = 0; p < pagesPerRound; ++p) {
            std::uint32_t sum = 0;
            for (const char16_t c : page(p))
                sum += c;
            checksum += sum;
        }
    };

    const std::vector<std::function<void()>> runs = {pugiParse, oursParse, pugiWalk, oursWalk, pugi8Walk, readOnce};
    std::vector<Clock::duration> best(runs.size(), Clock::duration::max());
    for (int round = 0; round < Rounds; ++round) {
        for (size_t r = 0; r < runs.size(); ++r) {
            const auto start = Clock::now();
            runs[r]();
            best[r] = std::min(best[r], Clock::now() - start);
        }
    }

    const auto us = [&](size_t r) { return microsecondsPerObject(best[r], pagesPerRound); };
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%d pages x %d objects x 10 attributes (best of %d rounds of %d pages), %zu bytes of UTF-16 a page\n",
                pagesPerRound * Rounds, ObjectsPerPage, Rounds, pagesPerRound, texts[0].size() * 2);
    std::printf("parse only      pugixml %.3f us/object   XmlDocument %.3f us/object   (x%.2f)\n", us(0), us(1),
                us(1) / us(0));
    std::printf("parse and read  pugixml %.3f us/object   XmlDocument %.3f us/object   (x%.2f)\n", us(2), us(3),
                us(3) / us(2));
    std::printf("parse and read  pugixml from UTF-8 in place %.3f us/object   XmlDocument (x%.2f)\n", us(4),
                us(3) / us(4));
    std::printf("one read of the UTF-16 text %.3f us/object   XmlDocument (x%.2f)\n", us(5), us(3) / us(5));
    std::printf("peak RSS %ld KB (checksum %zu)\n", usage.ru_maxrss, checksum);
    return 0;
}
