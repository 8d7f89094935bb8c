#pragma once

#include "automation/dispatch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelo::stream {

inline constexpr const char *kStreamProgId = "ADODB.Stream";
inline constexpr const char *kStreamClsid = "{3B9E61C4-57A2-4F08-A6D1-0E4C28B7F593}";

// The numbers that callers pass, as the stream's users know them.
enum StreamType : std::int32_t { TypeBinary = 1, TypeText = 2 };
enum SaveOptions : std::int32_t { SaveCreateNotExist = 1, SaveCreateOverWrite = 2 };
// SaveToFile's optional third argument, ours: who the file is for. A shared file (the default)
// is written where a link at the name points, keeps the mode of the file it replaces and is
// made with 0666 less the umask; a private one is 0600 and replaces a link at the name.
enum SaveAccess : std::int32_t { SaveShared = 0, SavePrivate = 1 };
inline constexpr std::int32_t kReadAll = -1;

// A byte buffer that an object server fills and that writes itself into a file, reached
// late-bound: Open, Type, Write, Read, WriteText, ReadText, Size, Position, SaveToFile, Close.
//
// The content is kept as a list of chunks rather than one contiguous block, so that a large
// object filled piece by piece never needs a reallocation that holds the old and the new copy
// at once; a chunk that arrives by value is adopted without a copy.
//
// A text stream keeps its text as UTF-8.
class Stream final : public automation::DispatchObject {
public:
    Stream();

    bool isOpen() const { return m_open; }
    std::int64_t size() const { return m_size; }

private:
    void requireOpen() const;
    void requireType(std::int32_t type, const char *operation) const;
    void writeAt(const std::uint8_t *data, size_t len);
    void appendChunk(automation::Bytes &&chunk);
    automation::Bytes readFrom(std::int64_t count);
    void saveToFile(const std::string &path, std::int32_t options, std::int32_t access) const;
    void reset();

    struct Chunk {
        std::int64_t offset;
        automation::Bytes data;
    };
    std::vector<Chunk> m_chunks;
    std::int64_t m_size = 0;
    std::int64_t m_position = 0;
    std::int32_t m_type = TypeText;  // a new stream is a text stream until told otherwise
    bool m_open = false;
};

// Makes "ADODB.Stream" creatable through the class registry (in-process).
void registerStreamClass();

}  // namespace ostrelo::stream
