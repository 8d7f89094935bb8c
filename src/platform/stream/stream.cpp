/*
 * Implements an in-memory byte stream driven through named automation methods and properties, and
 * registers its class so that it can be created by program id. The constructor binds each name to
 * a lambda that checks the state and arguments, then works on a shared list of chunks, a total
 * size and one position. Reads and writes both advance that position, while saving ignores it and
 * writes the whole content. Open has to come before every other member except Type, and Close
 * drops the content.
 */
#include "stream/stream.h"

#include "automation/classregistry.h"
#include "files/wholefile.h"
#include "text/utf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::stream {
namespace {

using Args = automation::DispatchObject::Args;
using automation::AutomationException;
using automation::Bytes;
using automation::Variant;
using automation::VarType;

// write() may take fewer bytes than asked, so the loop goes on from where the last call stopped. A
// call interrupted by a signal is retried; any other error ends the loop with false.
bool writeAll(int fd, const std::uint8_t *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A missing argument and one passed as empty both give the fallback, so a caller can skip an
// option and still set a later one.
std::int64_t optionalInt(const Args &args, size_t index, std::int64_t fallback)
{
    if (index >= args.size())
        return fallback;
    const Variant &v = args[index].deref();
    if (v.isEmpty())
        return fallback;
    return v.toInt64();
}

}  // namespace

// The handlers capture this, so they work only for the object that registered them.
Stream::Stream()
{
    addMethod("Open", [this](Args &args) -> Variant {
        if (m_open)
            throw AutomationException("Cannot open the stream: it is already open");
        // A stream opened from a source (a URL or a record) is a feature of database
        // providers; this stream always starts empty.
        if (!args.empty() && !args[0].deref().isEmpty() && !args[0].deref().isNull())
            throw AutomationException("Cannot open the stream from a source: only an empty stream can be opened");
        reset();
        m_open = true;
        return {};
    });
    addMethod("Close", [this](Args &) -> Variant {
        requireOpen();
        reset();
        m_open = false;
        return {};
    });
    addProperty(
        "Type", [this](Args &) -> Variant { return Variant(m_type); },
        [this](Args &args) -> Variant {
            expectArgs(args, 1);
            const std::int64_t t = args[0].deref().toInt64();
            if (t != TypeBinary && t != TypeText)
                throw AutomationException("Invalid stream type " + std::to_string(t) +
                                          ": use 1 for binary or 2 for text");
            // A closed stream takes a new type at any time. On an open one the bytes stay as they
            // are and are only read differently: after writing text, setting Position to 0 and
            // Type to 1 lets Read return its UTF-8 bytes.
            if (m_open && m_position != 0)
                throw AutomationException("The stream type can only be changed at position 0");
            m_type = static_cast<std::int32_t>(t);
            return {};
        });
    addProperty(
        "Size",
        [this](Args &) -> Variant {
            requireOpen();
            return Variant(m_size);
        },
        {});
    addProperty(
        "Position",
        [this](Args &) -> Variant {
            requireOpen();
            return Variant(m_position);
        },
        [this](Args &args) -> Variant {
            expectArgs(args, 1);
            requireOpen();
            const std::int64_t p = args[0].deref().toInt64();
            // A position equal to the size is valid, as it is where appending happens: with 10
            // bytes held, 0 to 10 are accepted and 11 throws.
            if (p < 0 || p > m_size)
                throw AutomationException("Invalid stream position " + std::to_string(p) + ": the stream holds " +
                                          std::to_string(m_size) + " bytes");
            m_position = p;
            return {};
        });
    addProperty(
        "EOS",
        [this](Args &) -> Variant {
            requireOpen();
            return Variant(m_position >= m_size);
        },
        {});
    addMethod("Write", [this](Args &args) -> Variant {
        expectArgs(args, 1);
        requireOpen();
        requireType(TypeBinary, "Write");
        Variant &v = args[0].deref();
        if (v.type() != VarType::Bytes)
            throw AutomationException("Write needs an array of bytes");
        // A by-value argument is ours to take; a by-reference one belongs to the caller.
        if (!args[0].isByRef() && m_position == m_size) {
            // Moving takes over the array's buffer without copying. This works only at the end of
            // the stream, where the buffer can become a chunk of its own.
            appendChunk(std::move(v.bytes()));
        } else {
            const Bytes &b = v.bytes();
            writeAt(b.data(), b.size());
        }
        return {};
    });
    addMethod("Read", [this](Args &args) -> Variant {
        requireOpen();
        requireType(TypeBinary, "Read");
        // At the end, which includes an empty stream, the result is null rather than an empty
        // array.
        if (m_position >= m_size)
            return Variant::null();
        return Variant(readFrom(optionalInt(args, 0, kReadAll)));
    });
    addMethod("WriteText", [this](Args &args) -> Variant {
        if (args.empty())
            throw automation::AutomationFailure(automation::DispE_BadParamCount);
        requireOpen();
        requireType(TypeText, "WriteText");
        // Text is held as UTF-8, so Size and Position count bytes, not characters: writing "é"
        // moves the position by 2.
        std::string utf8 = text::toUtf8(args[0].deref().toText());
        // Option 1 writes a line separator after the text.
        if (optionalInt(args, 1, 0) == 1)
            utf8 += "\r\n";
        writeAt(reinterpret_cast<const std::uint8_t *>(utf8.data()), utf8.size());
        return {};
    });
    addMethod("ReadText", [this](Args &args) -> Variant {
        requireOpen();
        requireType(TypeText, "ReadText");
        const Bytes b = readFrom(optionalInt(args, 0, kReadAll));
        return Variant(text::toUtf16(std::string_view(reinterpret_cast<const char *>(b.data()), b.size())));
    });
    addMethod("SaveToFile", [this](Args &args) -> Variant {
        if (args.empty() || args.size() > 3)
            throw automation::AutomationFailure(automation::DispE_BadParamCount);
        requireOpen();
        const std::string path = text::toUtf8(args[0].deref().toText());
        const std::int64_t options = optionalInt(args, 1, SaveCreateNotExist);
        if (options != SaveCreateNotExist && options != SaveCreateOverWrite)
            throw AutomationException("Invalid save option " + std::to_string(options) +
                                      ": use 1 to create a new file or 2 to create or overwrite");
        const std::int64_t access = optionalInt(args, 2, SaveShared);
        if (access != SaveShared && access != SavePrivate)
            throw AutomationException("Invalid file access " + std::to_string(access) +
                                      ": use 0 for a shared file or 1 for a private one");
        // Both numbers were checked against the known options above, so narrowing them loses
        // nothing.
        saveToFile(path, static_cast<std::int32_t>(options), static_cast<std::int32_t>(access));
        return {};
    });
}

void Stream::requireOpen() const
{
    if (!m_open)
        throw AutomationException("The operation is not allowed: the stream is closed");
}

void Stream::requireType(std::int32_t type, const char *operation) const
{
    if (m_type != type)
        throw AutomationException(std::string(operation) + " is not allowed on a " +
                                  (m_type == TypeBinary ? "binary" : "text") + " stream");
}

void Stream::reset()
{
    // clear() frees the chunks but may keep the list's own capacity; shrink_to_fit() asks for that
    // back too.
    m_chunks.clear();
    m_chunks.shrink_to_fit();
    m_size = 0;
    m_position = 0;
}

// Call this only with the position at the end, since it leaves the position at the new end. Each
// chunk starts where the previous one stops, so the list stays sorted and without gaps, as the
// searches below need. Empty chunks are dropped because two chunks would otherwise share one
// offset.
void Stream::appendChunk(Bytes &&chunk)
{
    if (chunk.empty())
        return;
    // The length is taken first because the move below leaves the contents of chunk unspecified.
    const auto len = static_cast<std::int64_t>(chunk.size());
    m_chunks.push_back({m_size, std::move(chunk)});
    m_size += len;
    m_position = m_size;
}

// With chunks of 4 and 3 bytes and the position at 2, writing 8 bytes puts 2 in the first chunk, 3
// in the second and the last 3 in a new chunk at offset 7. Size and position both end at 10.
void Stream::writeAt(const std::uint8_t *data, size_t len)
{
    // Overwrite what lies at the position, then append the rest as a chunk of its own.
    auto it = std::upper_bound(m_chunks.begin(), m_chunks.end(), m_position,
                               [](std::int64_t pos, const Chunk &c) { return pos < c.offset; });
    // The search finds the first chunk starting after the position, so the one before it holds the
    // position. At the end of the stream this is the last chunk, and the loop condition keeps it
    // from being touched.
    if (it != m_chunks.begin())
        --it;
    while (len > 0 && m_position < m_size && it != m_chunks.end()) {
        // Nonzero only in the first round; after that the position is exactly at the start of the
        // next chunk.
        const auto inChunk = static_cast<size_t>(m_position - it->offset);
        const size_t n = std::min(len, it->data.size() - inChunk);
        std::memcpy(it->data.data() + inChunk, data, n);
        data += n;
        len -= n;
        m_position += static_cast<std::int64_t>(n);
        ++it;
    }
    // Bytes are left over only once the position has reached the size, which is what appendChunk()
    // requires.
    if (len > 0)
        appendChunk(Bytes(data, data + len));
}

// A negative count, or one beyond the end, means all that is left: with 7 bytes held and the
// position at 5, asking for 10 returns 2. The position moves past what was returned.
Bytes Stream::readFrom(std::int64_t count)
{
    const std::int64_t available = m_size - m_position;
    if (count < 0 || count > available)
        count = available;
    Bytes out;
    out.reserve(static_cast<size_t>(count));
    auto it = std::upper_bound(m_chunks.begin(), m_chunks.end(), m_position,
                               [](std::int64_t pos, const Chunk &c) { return pos < c.offset; });
    if (it != m_chunks.begin())
        --it;
    while (count > 0 && it != m_chunks.end()) {
        const auto inChunk = static_cast<size_t>(m_position - it->offset);
        const size_t n = std::min(static_cast<size_t>(count), it->data.size() - inChunk);
        out.insert(out.end(), it->data.begin() + static_cast<std::ptrdiff_t>(inChunk),
                   it->data.begin() + static_cast<std::ptrdiff_t>(inChunk + n));
        count -= static_cast<std::int64_t>(n);
        m_position += static_cast<std::int64_t>(n);
        ++it;
    }
    return out;
}

void Stream::saveToFile(const std::string &path, std::int32_t options, std::int32_t access) const
{
    if (path.empty())
        throw AutomationException("Cannot save the stream: the file name is empty");
    try {
        const auto fileAccess = access == SavePrivate ? platform::FileAccess::Private : platform::FileAccess::Shared;
        const auto ifExists = options == SaveCreateOverWrite ? platform::IfExists::Replace : platform::IfExists::Refuse;
        // The chunks are contiguous and in offset order, so writing them one after another gives
        // the full content wherever the position is.
        platform::writeWholeFile(path, fileAccess, ifExists, [this](int fd) {
            for (const Chunk &c : m_chunks)
                if (!writeAll(fd, c.data.data(), c.data.size()))
                    return false;
            return true;
        });
    } catch (const platform::WriteFailure &e) {
        // Translated so that callers get the same exception type as for other stream errors, with
        // the path in the message.
        throw AutomationException("Cannot save the stream to '" + path + "': " + e.what());
    }
}

// The factory makes a new Stream on each call, so no two created objects share content or
// position.
void registerStreamClass()
{
    automation::ClassRegistry::global().registerClass(
        kStreamProgId, kStreamClsid, automation::InprocServer,
        [] { return automation::DispatchPtr(std::make_shared<Stream>()); });
}

}  // namespace ostrelo::stream
