/*
 * Turns DnsMessage values into DNS wire bytes and back. Encoding appends to one string through
 * small put helpers; each record's data is built apart so that its length can be written before
 * it, and names go out in full, without compression. Decoding moves one dnsReader over the input.
 * Its ok flag stays false after the first bad read, so several fields can be read in a row and
 * checked together. The declared length of a record, not what its parser consumed, decides where
 * the next one starts.
 */
#include "pkg/infra/discovery/mdns_wire.h"

#include <arpa/inet.h>

#include "pkg/base/strings.h"

namespace tarnel::peerdiscovery {

namespace {

constexpr uint16_t kClassIN = 1;
// In mDNS the top bit of a record's class asks receivers to replace what they cached for that name
// and type instead of adding to it.
constexpr uint16_t kCacheFlush = 0x8000;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
// Writes each label behind a length byte, then a zero byte: {"_tcp", "local"} takes 5 + 6 + 1 = 12
// bytes. Labels must be 1 to 63 bytes long, because a zero length ends a name and the two top bits
// of the length byte mark a pointer.
void putName(std::string& out, const DnsName& n) {
  for (const auto& l : n) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back('\0');
}

struct dnsReader {
  const std::string& b;
  size_t pos = 0;
  bool ok = true;

  // Big-endian read. Past the end it clears ok, returns 0 and leaves pos where it was.
  uint16_t u16() {
    if (pos + 2 > b.size()) return ok = false, 0;
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(b[pos]) << 8) | static_cast<uint8_t>(b[pos + 1]));
    pos += 2;
    return v;
  }
  uint32_t u32() {
    // The high half is read in its own statement because the order of two calls within one
    // expression is not fixed.
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // A name at p, following compression pointers (at most 32 of them).
  DnsName nameAt(size_t p, size_t* end) {
    DnsName n;
    bool jumped = false;
    // Only pointers count as hops. Plain labels are bounded by the 128-label check below, so a
    // chain of pointers that leads back to itself still ends.
    for (int hops = 0; hops < 32;) {
      if (p >= b.size()) break;
      const auto len = static_cast<uint8_t>(b[p]);
      if (len == 0) {
        // The caller resumes after the bytes the name takes up at its own place, so end is fixed
        // at the first pointer and later jumps leave it alone.
        if (!jumped) *end = p + 1;
        return n;
      }
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= b.size()) break;
        if (!jumped) *end = p + 2;
        jumped = true;
        // The offset is the low 14 bits, counted from the start of the message: C0 0C gives 12,
        // the first byte after the header.
        p = static_cast<size_t>(((len & 0x3f) << 8) | static_cast<uint8_t>(b[p + 1]));
        ++hops;
        continue;
      }
      // Top bits 01 and 10 are neither a label nor a pointer, and a label must lie wholly inside
      // the message.
      if ((len & 0xc0) != 0 || p + 1 + len > b.size()) break;
      n.emplace_back(b.substr(p + 1, len));
      if (n.size() > 128) break;
      p += 1 + len;
    }
    // All breaks above end here, so a malformed name gives an empty one with ok cleared.
    ok = false;
    return {};
  }
  DnsName name() {
    size_t end = pos;
    DnsName n = nameAt(pos, &end);
    pos = end;
    return n;
  }
};

}  // namespace

bool SameName(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!base::EqualFoldASCII(a[i], b[i])) return false;
  }
  return true;
}

// Empty labels are dropped, so a trailing dot makes no difference: "_tcp.local." gives {"_tcp",
// "local"}.
DnsName SplitName(const std::string& dotted) {
  DnsName n;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    if (dot > start) n.push_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return n;
}

std::string EncodeDns(const DnsMessage& m) {
  std::string out;
  put16(out, m.id);
  put16(out, m.response ? 0x8400 : 0);  // an authoritative answer, or a query
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.records.size()));
  // The authority and additional counts are zero, as all records are sent as answers.
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : m.questions) {
    putName(out, q.name);
    put16(out, q.type);
    put16(out, kClassIN);
  }
  for (const auto& r : m.records) {
    putName(out, r.name);
    put16(out, r.type);
    // Several responders may hold PTR records for one service type, so a PTR must not flush the
    // others from a cache.
    put16(out, r.type == kTypePTR ? kClassIN : kClassIN | kCacheFlush);
    put32(out, r.ttl);
    std::string data;
    switch (r.type) {
      case kTypePTR: putName(data, r.target); break;
      case kTypeSRV:
        // Priority and weight, both zero, come before the port.
        put16(data, 0);
        put16(data, 0);
        put16(data, r.port);
        putName(data, r.target);
        break;
      case kTypeTXT:
        for (const auto& s : r.txt) {
          data.push_back(static_cast<char>(s.size()));
          data += s;
        }
        // TXT data must hold at least one string, so an empty list is sent as one string of length
        // zero.
        if (r.txt.empty()) data.push_back('\0');
        break;
      case kTypeA: {
        in_addr a{};
        ::inet_pton(AF_INET, r.addr.c_str(), &a);
        data.append(reinterpret_cast<const char*>(&a), 4);
        break;
      }
      case kTypeAAAA: {
        in6_addr a{};
        ::inet_pton(AF_INET6, r.addr.c_str(), &a);
        data.append(reinterpret_cast<const char*>(&a), 16);
        break;
      }
      default: break;
    }
    put16(out, static_cast<uint16_t>(data.size()));
    out += data;
  }
  return out;
}

std::optional<DnsMessage> DecodeDns(const std::string& bytes) {
  dnsReader r{bytes};
  DnsMessage m;
  m.id = r.u16();
  const uint16_t flags = r.u16();
  m.response = (flags & 0x8000) != 0;
  const uint16_t qd = r.u16();
  // The three record sections are read as one list. The sum does not depend on which count is read
  // first, and 32 bits hold it without wrapping.
  const uint32_t rrs = static_cast<uint32_t>(r.u16()) + r.u16() + r.u16();
  if (!r.ok) return std::nullopt;
  for (uint16_t i = 0; i < qd && r.ok; ++i) {
    DnsQuestion q;
    q.name = r.name();
    q.type = r.u16();
    r.u16();
    m.questions.push_back(std::move(q));
  }
  for (uint32_t i = 0; i < rrs && r.ok; ++i) {
    DnsRecord rec;
    rec.name = r.name();
    rec.type = r.u16();
    r.u16();
    rec.ttl = r.u32();
    const uint16_t len = r.u16();
    if (!r.ok || r.pos + len > bytes.size()) return std::nullopt;
    const size_t start = r.pos;
    const size_t end = start + len;
    switch (rec.type) {
      case kTypePTR: {
        // The reader works on the whole message, not on a slice of the record, since a compressed
        // target may point back to an earlier name.
        rec.target = r.name();
        break;
      }
      case kTypeSRV: {
        r.u16();
        r.u16();
        rec.port = r.u16();
        rec.target = r.name();
        break;
      }
      case kTypeTXT: {
        size_t p = start;
        while (p < end) {
          const auto l = static_cast<uint8_t>(bytes[p]);
          if (p + 1 + l > end) return std::nullopt;
          // Skipping empty strings makes the encoder's single zero byte read back as an empty
          // list.
          if (l > 0) rec.txt.emplace_back(bytes.substr(p + 1, l));
          p += 1 + l;
        }
        break;
      }
      case kTypeA:
      case kTypeAAAA: {
        const bool v4 = rec.type == kTypeA;
        if (len != (v4 ? 4 : 16)) return std::nullopt;
        char txt[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data() + start, txt, sizeof txt);
        rec.addr = txt;
        break;
      }
      // Other types keep their name, type and TTL; their data is skipped.
      default: break;
    }
    if (!r.ok) return std::nullopt;
    r.pos = end;
    m.records.push_back(std::move(rec));
  }
  if (!r.ok) return std::nullopt;
  return m;
}

}  // namespace tarnel::peerdiscovery
