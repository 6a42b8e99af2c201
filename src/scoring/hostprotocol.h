#pragma once
// The messages between the scoring side and the judgement helper program: a message is
// a list of byte strings, framed as a 32-bit little-endian count followed by each
// string as a 32-bit little-endian length and its bytes. Plain C++ so the helper
// program needs nothing but the C library.
#include <cstdint>
#include <string>
#include <vector>

namespace judgehost {

using Message = std::vector<std::string>;

// Largest message either side accepts; a longer frame is taken as a broken peer.
constexpr std::uint32_t kMaxMessage = 64u * 1024u * 1024u;

inline void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string encode(const Message& m) {
    std::string out;
    putU32(out, static_cast<std::uint32_t>(m.size()));
    for (const std::string& s : m) {
        putU32(out, static_cast<std::uint32_t>(s.size()));
        out += s;
    }
    return out;
}

enum class Decoded { Complete, NeedMore, Broken };

// Decodes one message from the front of buf; on Complete, `used` is its length in bytes.
inline Decoded decode(const std::string& buf, Message& m, std::size_t& used) {
    std::size_t pos = 0;
    std::uint64_t total = 0;
    auto getU32 = [&](std::uint32_t& v) {
        if (buf.size() - pos < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(buf[pos + i])) << (8 * i);
        pos += 4;
        return true;
    };
    std::uint32_t count = 0;
    if (!getU32(count)) return Decoded::NeedMore;
    if (count > 64) return Decoded::Broken;
    Message out;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!getU32(len)) return Decoded::NeedMore;
        total += len;
        if (total > kMaxMessage) return Decoded::Broken;
        if (buf.size() - pos < len) return Decoded::NeedMore;
        out.emplace_back(buf, pos, len);
        pos += len;
    }
    m = std::move(out);
    used = pos;
    return Decoded::Complete;
}

}  // namespace judgehost
