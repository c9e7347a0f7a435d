// DNS replies to the question (0x1234, "a.test", A or AAAA): the first byte picks the type, the
// rest is the reply. A usable answer holds addresses of the asked family only.
#include "dns/dnsQuery.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const quint16 type = (data[0] & 1) ? 28 : 1;
  const QByteArray reply = fuzzBytes(data + 1, size - 1);
  const AppDns::ParsedAnswer answer =
      AppDns::DnsQuery::parseReply(reply, 0x1234, QStringLiteral("a.test"), type);
  if (!answer.ok) {
    FUZZ_CHECK(answer.addresses.isEmpty() && answer.aliases.isEmpty());
    return 0;
  }
  const auto family = type == 1 ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
  for (const QHostAddress& address : answer.addresses) FUZZ_CHECK(address.protocol() == family);
  FUZZ_CHECK(answer.addresses.isEmpty() || answer.nextName.isEmpty());
  FUZZ_CHECK(answer.hops <= 16);

  // Names anywhere in the message: a read stays inside it and moves forward.
  for (int start = 0; start < reply.size(); ++start) {
    int offset = start;
    QString name;
    if (AppDns::DnsQuery::readName(reply, offset, name)) {
      FUZZ_CHECK(offset > start && offset <= reply.size() && name.size() <= 253);
    }
  }
  return 0;
}
