// The DNS messages of mDNS / DNS-SD that this server speaks: the PTR
// question for a service type, and the answer that publishes one instance
// (PTR, SRV, TXT and A records). Reading takes any message another
// responder may send (name compression included) and keeps the records the
// browser needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::peerdiscovery {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;

// A domain name as its labels ("_tarnel-peer", "_tcp", "local").
using DnsName = std::vector<std::string>;

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
};

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  DnsName target;                // PTR: the instance; SRV: the host
  uint16_t port = 0;             // SRV
  std::vector<std::string> txt;  // TXT strings
  std::string addr;              // A / AAAA as text
};

struct DnsMessage {
  uint16_t id = 0;
  bool response = false;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> records;  // answers, authorities and additionals
};

// Case-insensitive comparison of names (ASCII).
bool SameName(const DnsName& a, const DnsName& b);
DnsName SplitName(const std::string& dotted);

std::string EncodeDns(const DnsMessage& m);
std::optional<DnsMessage> DecodeDns(const std::string& bytes);

}  // namespace tarnel::peerdiscovery
