/*
 * Turns share links into JSON outbound objects. shareLinkUrl makes a QUrl of a line, the scheme
 * selects a kind, and the kind selects a writer that checks the link and emits its object through
 * JsonWriter. The parse functions let the writer fill a fresh buffer and append the resulting
 * object to an array, while writeDocumentOutbound appends the text straight to the caller's buffer
 * and also collects sensitive values. Each writer finishes its checks before it sets the tag or
 * writes a byte, so a refused link leaves no partial output. The last functions work on finished
 * objects and tags and don't depend on the links.
 */
#include "subscription/shareLinks.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringTokenizer>
#include <array>
#include <charconv>
#include <cstring>

#include "logger/logRedaction.h"

// Two modes: a query without "%" is cut into views of `text_`, with no copy per item; one with any
// escape goes to a query parser that can decode. The views point into `text_`, which therefore
// must not change once they are made.
ShareLinkQuery::ShareLinkQuery(const QUrl& link) : text_(link.query(QUrl::FullyEncoded)) {
  if (text_.contains(u'%')) {
    encoded_.emplace(link);
    return;
  }
  for (const QStringView item : QStringTokenizer(text_, u'&')) {
    // The first "=" divides an item, so "path=/a=b" gives the key "path" and the value "/a=b". An
    // item without "=" gets a null value, which callers can't tell from a missing one.
    const qsizetype equals = item.indexOf(u'=');
    items_.emplace_back(equals < 0 ? item : item.left(equals),
                        equals < 0 ? QStringView() : item.mid(equals + 1));
  }
}

// A decoded value is stored in `decoded_` before it is returned, because the caller receives just
// a view and needs the text to outlive the call. Views from either mode must not be used after the
// query object is gone. Where a key is repeated, the first one wins.
QStringView ShareLinkQuery::value(QLatin1StringView name) const {
  if (encoded_) return decoded_.emplace_back(encoded_->queryItemValue(name, QUrl::FullyDecoded));
  for (const auto& [key, value] : items_) {
    if (key == name) return value;
  }
  return QStringView();
}

namespace {

// A missing or empty query value counts as absent.
QStringView queryValue(const ShareLinkQuery& query, const char* name) {
  return query.value(QLatin1StringView(name));
}

// The link's fragment is its name. Without one, a random 32-bit number fills the pattern, for
// example "vless-%1" becomes "vless-305419896", so parsing the same unnamed link twice gives
// different tags as a rule.
QString tagFor(const QUrl& link, const char* pattern) {
  const QString fragment = link.fragment(QUrl::PrettyDecoded);
  if (!fragment.isEmpty()) {
    return fragment;
  }
  return QString::fromLatin1(pattern).arg(QRandomGenerator::global()->generate());
}

// A port the core can connect to; -1 (none) and 0 are refused alike.
bool isUsablePort(int port) { return port > 0 && port <= 65535; }

// Returns false so that a writer can note the reason and leave in one statement. `refusal` may be
// null. Malformed links return a plain false instead and leave the caller's string as it was.
bool refuse(QString* refusal, const char* reason) {
  if (refusal) *refusal = QLatin1String(reason);
  return false;
}

// The user info with every escape undone once: "%3D" padding and "%40" or "%3A" in a password
// are data, not delimiters (the pretty-decoded form keeps those escapes).
QByteArray decodedUserInfo(const QUrl& link) {
  // Starts from the fully encoded form so that decoding happens exactly once: "%2540" becomes
  // "%40" and not "@". The test for "%" just saves a conversion.
  const QByteArray encoded = link.userInfo(QUrl::FullyEncoded).toUtf8();
  return encoded.contains('%') ? QByteArray::fromPercentEncoding(encoded) : encoded;
}

// Base64 in the standard or the URL-safe alphabet; standard decoding alone would skip "-" and
// "_" and corrupt the text.
QByteArray fromAnyBase64(QByteArray text) {
  if (text.contains('-') || text.contains('_')) text.replace('-', '+').replace('_', '/');
  return QByteArray::fromBase64(text);
}

// "method:password" split at the first ":"; false when there is none.
bool splitCredentials(const QString& text, QString& method, QString& password) {
  // Later colons belong to the password: "aes-128-gcm:a:b" gives the password "a:b". On false both
  // outputs stay as they were, and writeShadowsocks relies on that, since it ignores the result
  // and checks for empty strings.
  const qsizetype colon = text.indexOf(u':');
  if (colon < 0) return false;
  method = text.left(colon);
  password = text.mid(colon + 1);
  return true;
}

// JSON string text of `text`: quotes, backslashes and control characters escaped.
void appendJsonString(QByteArray& out, QStringView text) {
  // Plain ASCII, the usual text, is written in place with its quotes in one step.
  const qsizetype start = out.size() + 1;
  // Makes room for the text and both quotes. With 5 bytes in `out` and 3 characters of text,
  // `start` is 6, the new size is 10, and the quotes go to positions 5 and 9.
  out.resize(start + text.size() + 1);
  char* ascii = out.data() + start;
  ascii[-1] = '"';
  ascii[text.size()] = '"';
  for (qsizetype i = 0; i < text.size(); ++i) {
    // DEL and other characters below 0x80 stay on the fast path unless they are controls, a quote
    // or a backslash. The first that doesn't fit sends the whole remainder through UTF-8.
    const char16_t c = text[i].unicode();
    if (c >= 0x80 || c < 0x20 || c == u'"' || c == u'\\') {
      // Anything but plain ASCII takes the general path from here on.
      out.truncate(start + i);
      // Everything before `i` was ASCII, so the cut can't split a surrogate pair. The truncation
      // also dropped the closing quote set in advance, which is why it is added again after the
      // loop.
      for (const char byte : text.mid(i).toUtf8()) {
        if (byte == '"' || byte == '\\') {
          out += '\\';
          // Reached for a quote or backslash, which JSON allows as itself after one backslash.
          out += byte;
        } else if (static_cast<unsigned char>(byte) < 0x20) {
          out += "\\u00";
          out += "0123456789abcdef"[(byte >> 4) & 0xf];
          out += "0123456789abcdef"[byte & 0xf];
        } else {
          out += byte;
        }
      }
      out += '"';
      return;
    }
    ascii[i] = char(c);
  }
}

// Writes outbound objects as JSON text: Qt builds objects from their text faster than member
// by member, and a subscription's outbounds are read as one text.
class JsonWriter {
 public:
  explicit JsonWriter(QByteArray& out) : out_(out) {}
  // The configuration document's form of the outbound: its sensitive values noted in
  // `sensitiveValues` as they are written, and no "tcp_fast_open" (the document drops it).
  JsonWriter(QByteArray& out, QStringList& sensitiveValues)
      : out_(out), sensitiveValues_(&sensitiveValues) {}

  // The list pointer doubles as the mode flag: it is set by the second constructor alone.
  bool documentForm() const { return sensitiveValues_ != nullptr; }

  // `first_` tells whether the next member needs a comma before it; a newly opened object has none
  // yet.
  JsonWriter& begin() {
    out_ += '{';
    first_ = true;
    return *this;
  }
  template <size_t N>
  JsonWriter& begin(const char (&key)[N]) {
    member(key);
    return begin();
  }
  // Back in the enclosing object, which now has at least the member just closed, so whatever
  // follows needs a comma.
  JsonWriter& end() {
    out_ += '}';
    first_ = false;
    return *this;
  }
  // N includes the literal's terminating zero, hence N - 1 for the key's length. The value is
  // noted in its raw form, before JSON escaping.
  template <size_t N>
  JsonWriter& string(const char (&key)[N], QStringView value) {
    member(key);
    appendJsonString(out_, value);
    if (sensitiveValues_ && isSensitiveMember(QLatin1StringView(key, N - 1), value)) {
      sensitiveValues_->append(value.toString());
    }
    return *this;
  }
  // The same, noting a sensitive value without copying it.
  template <size_t N>
  JsonWriter& string(const char (&key)[N], const QString& value) {
    member(key);
    appendJsonString(out_, value);
    if (sensitiveValues_ && isSensitiveMember(QLatin1StringView(key, N - 1), value)) {
      sensitiveValues_->append(value);
    }
    return *this;
  }
  // Sixteen characters are enough for a 32-bit int, whose longest text is "-2147483648" with 11.
  // std::to_chars adds no terminating zero, so the length comes from the end pointer it returns.
  template <size_t N>
  JsonWriter& number(const char (&key)[N], int value) {
    member(key);
    char digits[16];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end - digits);
    return *this;
  }
  template <size_t N>
  JsonWriter& isTrue(const char (&key)[N]) {
    member(key);
    out_ += "true";
    return *this;
  }
  // Separates elements with a flag of its own, since `first_` counts the members of the object.
  // Elements are not checked for sensitive values, so this is not the place for a secret in
  // document form.
  template <size_t N, typename Texts>
  JsonWriter& strings(const char (&key)[N], const Texts& values) {
    member(key);
    out_ += '[';
    bool first = true;
    for (const QStringView value : values) {
      if (!first) out_ += ',';
      first = false;
      appendJsonString(out_, value);
    }
    out_ += ']';
    return *this;
  }

 private:
  // Keys are copied without escaping and must be literals free of quotes, backslashes and control
  // characters.
  template <size_t N>
  void member(const char (&key)[N]) {
    // ,"key": in one step
    constexpr qsizetype length = qsizetype(N - 1);
    // Three extra bytes cover two quotes and the colon, a fourth the comma: "tag" as a later
    // member takes 7 bytes. Each byte added here has to be written below, because resize leaves
    // the new ones uninitialised.
    const qsizetype start = out_.size();
    out_.resize(start + length + (first_ ? 3 : 4));
    char* at = out_.data() + start;
    if (!first_) *at++ = ',';
    *at++ = '"';
    std::memcpy(at, key, size_t(length));
    at[length] = '"';
    at[length + 1] = ':';
    first_ = false;
  }

  // Held by reference: the buffer must outlive the writer. Text already in it is kept, as writing
  // appends.
  QByteArray& out_;
  QStringList* sensitiveValues_ = nullptr;
  bool first_ = true;
};

// The host goes to a different place for each type: a "Host" header for ws, a one-element list for
// http, and a plain string for httpupgrade. For grpc and quic it is ignored. An unlisted or empty
// type, "tcp" for instance, writes no "transport" member at all.
void writeVlessTransport(JsonWriter& outbound, QStringView type, QStringView path, QStringView host,
                         QStringView serviceName) {
  if (type == u"ws") {
    outbound.begin("transport").string("type", type);
    if (!path.isEmpty()) outbound.string("path", path);
    if (!host.isEmpty()) outbound.begin("headers").string("Host", host).end();
    outbound.end();
  } else if (type == u"grpc") {
    outbound.begin("transport").string("type", type);
    if (!serviceName.isEmpty()) outbound.string("service_name", serviceName);
    outbound.end();
  } else if (type == u"http") {
    outbound.begin("transport").string("type", type);
    if (!path.isEmpty()) outbound.string("path", path);
    if (!host.isEmpty()) outbound.strings("host", std::array<QStringView, 1>{host});
    outbound.end();
  } else if (type == u"quic") {
    outbound.begin("transport").string("type", type).end();
  } else if (type == u"httpupgrade") {
    outbound.begin("transport").string("type", type);
    if (!path.isEmpty()) outbound.string("path", path);
    if (!host.isEmpty()) outbound.string("host", host);
    outbound.end();
  }
}

// Each writer checks one link and either refuses it (false, nothing written) or writes its
// outbound object and names its tag.
using OutboundWriter = bool (*)(const QUrl& link, JsonWriter& outbound, QString& tag,
                                QString* refusal);

bool writeVless(const QUrl& link, JsonWriter& outbound, QString& tag, QString* refusal) {
  if (!link.isValid() || link.scheme() != u"vless") {
    return false;
  }
  const QString uuid = link.userName(QUrl::FullyDecoded);
  const QString host = link.host(QUrl::FullyDecoded);
  const int port = link.port(-1);
  // A node without an address or an id would make the core refuse the whole document.
  if (!isUsablePort(port) || host.isEmpty() || uuid.isEmpty()) {
    return false;
  }
  // The views taken below point into this object, so it has to stay alive until the last of them
  // is written.
  const ShareLinkQuery query(link);
  const QStringView flow = queryValue(query, "flow");
  const QStringView security = queryValue(query, "security");
  const QStringView publicKey = queryValue(query, "pbk");
  // An absent flow is accepted and later left out of the object; any other value than the core's
  // one flow is refused with a reason.
  if (!flow.isEmpty() && flow != QLatin1String(kCoreVlessVisionFlow)) {
    return refuse(refusal, ShareLinkRefusal::kUnsupportedFlow);
  }
  if (security == u"reality" && publicKey.isEmpty()) {
    return refuse(refusal, ShareLinkRefusal::kRealityWithoutPublicKey);
  }
  // Set after the last check, so a refused link leaves the caller's tag unchanged.
  tag = tagFor(link, "vless-%1");
  const QStringView sni = queryValue(query, "sni");
  const QStringView fingerprint = queryValue(query, "fp");
  const QStringView shortId = queryValue(query, "sid");
  const QStringView type = queryValue(query, "type");
  const QStringView tfo = queryValue(query, "tfo");
  const QStringView alpn = queryValue(query, "alpn");
  const QStringView path = queryValue(query, "path");
  const QStringView transportHost = queryValue(query, "host");
  const QStringView serviceName = queryValue(query, "serviceName");

  outbound.begin()
      .string("type", u"vless")
      .string("tag", tag)
      .string("server", host)
      .number("server_port", port)
      .string("uuid", uuid)
      .string("packet_encoding", u"xudp");
  if (!flow.isEmpty()) {
    outbound.string("flow", flow);
  }
  // With any other `security` value there is no "tls" object, and the sni, alpn and fp values are
  // dropped.
  if (security == u"tls" || security == u"reality") {
    outbound.begin("tls").isTrue("enabled");
    if (!sni.isEmpty()) {
      outbound.string("server_name", sni);
    }
    if (!alpn.isEmpty()) {
      // The list is comma-separated: "h2,http/1.1" becomes two elements, in the order given.
      outbound.strings("alpn", alpn.split(u','));
    }
    if (security == u"reality") {
      // Written complete, as ensureRealityFingerprint would leave it: a blank fingerprint is
      // "chrome".
      const bool blank = fingerprint.trimmed().isEmpty();
      outbound.begin("utls")
          .isTrue("enabled")
          .string("fingerprint", blank ? QStringView(u"chrome") : fingerprint)
          .end();
      outbound.begin("reality").isTrue("enabled");
      if (!publicKey.isEmpty()) outbound.string("public_key", publicKey);
      if (!shortId.isEmpty()) outbound.string("short_id", shortId);
      outbound.end();
    } else if (!fingerprint.isEmpty()) {
      // Plain TLS gets "utls" just when the link names a fingerprint; unlike reality, it has no
      // default.
      outbound.begin("utls").isTrue("enabled").string("fingerprint", fingerprint).end();
    }
    outbound.end();
  }
  writeVlessTransport(outbound, type, path, transportHost, serviceName);
  if (tfo == u"1" && !outbound.documentForm()) {
    outbound.isTrue("tcp_fast_open");
  }
  outbound.end();
  return true;
}

bool writeShadowsocks(const QUrl& link, JsonWriter& outbound, QString& tag, QString* refusal) {
  if (!link.isValid() || link.scheme() != u"ss") {
    return false;
  }
  // Not const, because the form with everything in base64 yields its own host and port further
  // down.
  QString host = link.host(QUrl::FullyDecoded);
  int port = link.port(-1);
  const QByteArray userInfo = decodedUserInfo(link);
  QString method;
  QString password;

  if (!userInfo.isEmpty() && !host.isEmpty()) {
    // SIP002: the user info is base64 of "method:password", or (the form of the 2022 methods)
    // "method:password" itself, percent-encoded. Base64 holds no ":", so one decides.
    const QString plain = QString::fromUtf8(userInfo);
    if (!plain.contains(u':')) {
      splitCredentials(QString::fromUtf8(fromAnyBase64(userInfo)), method, password);
    } else {
      splitCredentials(plain, method, password);
    }
  } else {
    // Whole authority in base64: ss://base64(method:password@host:port)
    const QString decoded = QString::fromUtf8(fromAnyBase64(
        QByteArray::fromPercentEncoding(link.authority(QUrl::FullyEncoded).toUtf8())));
    // The last "@" is the separator, since a password may contain one: "m:p@ss@h:1" splits into
    // "m:p@ss" and "h:1".
    const qsizetype at = decoded.lastIndexOf(u'@');
    if (at >= 0) {
      const QString credentials = decoded.left(at);
      const QString address = decoded.mid(at + 1);
      if (!credentials.isEmpty()) {
        splitCredentials(credentials, method, password);
      }
      const qsizetype portColon = address.lastIndexOf(u':');
      if (portColon >= 0) {
        host = address.left(portColon);
        // Text that isn't a number converts to 0, which the port check below refuses.
        port = address.mid(portColon + 1).toInt();
      }
    }
  }
  // One check covers both forms: credentials that could not be split leave `method` and `password`
  // empty and end here. An empty password is refused for the method "none" too.
  if (!isUsablePort(port) || host.isEmpty() || method.isEmpty() || password.isEmpty()) {
    return false;
  }
  // The comparison is case-sensitive, so "AES-256-GCM" is refused although "aes-256-gcm" is
  // accepted.
  if (!coreShadowsocksMethods().contains(method)) {
    return refuse(refusal, ShareLinkRefusal::kUnsupportedMethod);
  }
  tag = tagFor(link, "ss-%1");
  const ShareLinkQuery query(link);
  const QStringView plugin = queryValue(query, "plugin");
  outbound.begin()
      .string("type", u"shadowsocks")
      .string("tag", tag)
      .string("server", host)
      .number("server_port", port)
      .string("method", method)
      .string("password", password);
  if (!plugin.isEmpty()) {
    // Just the first ";" separates the name from its options: "p;a=1;b=2" gives the plugin "p" and
    // the options "a=1;b=2".
    const qsizetype semicolon = plugin.indexOf(u';');
    if (semicolon < 0) {
      outbound.string("plugin", plugin);
    } else {
      outbound.string("plugin", plugin.left(semicolon));
      outbound.string("plugin_opts", plugin.mid(semicolon + 1));
    }
  }
  outbound.end();
  return true;
}

// All three schemes produce an outbound of type "hysteria2".
bool writeHysteria(const QUrl& link, JsonWriter& outbound, QString& tag, QString* refusal) {
  const QString scheme = link.scheme();
  if ((scheme != u"hysteria2" && scheme != u"hysteria" && scheme != u"hy2") || !link.isValid()) {
    return false;
  }
  const QString host = link.host(QUrl::FullyDecoded);
  const int port = link.port(-1);
  // The whole user info is the password, colon included: "user:pw" is not split the way
  // Shadowsocks credentials are.
  const QString userInfo = QString::fromUtf8(decodedUserInfo(link));
  if (host.isEmpty() || !isUsablePort(port) || userInfo.isEmpty()) {
    return false;
  }
  const ShareLinkQuery query(link);
  const QStringView obfs = queryValue(query, "obfs");
  // No obfs is fine, but an unknown one is refused rather than dropped, so the outbound never
  // silently differs from the link on this point.
  if (!obfs.isEmpty() && obfs != QLatin1String(kCoreHysteriaObfs)) {
    return refuse(refusal, ShareLinkRefusal::kUnsupportedObfs);
  }
  tag = tagFor(link, "hysteria-%1");
  const QStringView sni = queryValue(query, "sni");
  const QStringView insecure = queryValue(query, "insecure");
  const QStringView obfsPassword = queryValue(query, "obfs-password");

  outbound.begin()
      .string("type", u"hysteria2")
      .string("tag", tag)
      .string("server", host)
      .number("server_port", port)
      .string("password", userInfo);
  // Written for each link of this kind, even when it gives neither sni nor insecure.
  outbound.begin("tls").isTrue("enabled");
  if (!sni.isEmpty()) {
    outbound.string("server_name", sni);
  }
  // Compared with the exact text "1"; "true" leaves the member out.
  if (insecure == u"1") {
    outbound.isTrue("insecure");
  }
  outbound.end();
  if (!obfs.isEmpty()) {
    outbound.begin("obfs").string("type", obfs);
    if (!obfsPassword.isEmpty()) {
      outbound.string("password", obfsPassword);
    }
    outbound.end();
  }
  outbound.end();
  return true;
}

// Null for kinds that are recognised but can't be written, Vmess and Trojan, as well as for
// Unknown. This choice and the table in shareLinkParsers have to be changed together when a kind
// is added.
OutboundWriter writerFor(ShareLinkKind kind) {
  switch (kind) {
    case ShareLinkKind::Vless:
      return &writeVless;
    case ShareLinkKind::Shadowsocks:
      return &writeShadowsocks;
    case ShareLinkKind::Hysteria:
    case ShareLinkKind::Hysteria2:
    case ShareLinkKind::Hy2:
      return &writeHysteria;
    default:
      return nullptr;
  }
}

// The object and its tag are appended together after success, so on refusal both lists keep their
// length and entries added here stay aligned by index.
bool appendParsed(OutboundWriter write, const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                  QString* refusal) {
  QByteArray text;
  JsonWriter outbound(text);
  QString tag;
  if (!write(link, outbound, tag, refusal)) return false;
  outbounds.append(QJsonDocument::fromJson(text).object());
  tags.append(tag);
  return true;
}

}  // namespace

// Matched exactly by writeShadowsocks; a method missing from this set makes its links be refused
// with a reason.
const QSet<QString>& coreShadowsocksMethods() {
  static const QSet<QString> methods{
      QStringLiteral("2022-blake3-aes-128-gcm"),
      QStringLiteral("2022-blake3-aes-256-gcm"),
      QStringLiteral("2022-blake3-chacha20-poly1305"),
      QStringLiteral("none"),
      QStringLiteral("aes-128-gcm"),
      QStringLiteral("aes-192-gcm"),
      QStringLiteral("aes-256-gcm"),
      QStringLiteral("chacha20-ietf-poly1305"),
      QStringLiteral("xchacha20-ietf-poly1305"),
      QStringLiteral("aes-128-ctr"),
      QStringLiteral("aes-192-ctr"),
      QStringLiteral("aes-256-ctr"),
      QStringLiteral("aes-128-cfb"),
      QStringLiteral("aes-192-cfb"),
      QStringLiteral("aes-256-cfb"),
      QStringLiteral("rc4-md5"),
      QStringLiteral("chacha20-ietf"),
      QStringLiteral("xchacha20"),
  };
  return methods;
}

// Includes schemes that are recognised but not parsed, which lets a caller tell a known kind from
// an unknown one.
const QMap<QString, ShareLinkKind>& shareLinkSchemes() {
  static const QMap<QString, ShareLinkKind> table{
      {QStringLiteral("vless"), ShareLinkKind::Vless},
      {QStringLiteral("vmess"), ShareLinkKind::Vmess},
      {QStringLiteral("ss"), ShareLinkKind::Shadowsocks},
      {QStringLiteral("trojan"), ShareLinkKind::Trojan},
      {QStringLiteral("hysteria"), ShareLinkKind::Hysteria},
      {QStringLiteral("hysteria2"), ShareLinkKind::Hysteria2},
      {QStringLiteral("hy2"), ShareLinkKind::Hy2},
      {QString(), ShareLinkKind::Unknown},
  };
  return table;
}

// Vmess and Trojan map to a parser that refuses, while Unknown maps to null; parseShareLink
// returns false for both.
const QMap<ShareLinkKind, ShareLinkParser>& shareLinkParsers() {
  static const QMap<ShareLinkKind, ShareLinkParser> table{
      {ShareLinkKind::Vless, &parseVlessLink},
      {ShareLinkKind::Vmess, &rejectShareLink},
      {ShareLinkKind::Shadowsocks, &parseShadowsocksLink},
      {ShareLinkKind::Trojan, &rejectShareLink},
      {ShareLinkKind::Hysteria, &parseHysteriaLink},
      {ShareLinkKind::Hysteria2, &parseHysteriaLink},
      {ShareLinkKind::Hy2, &parseHysteriaLink},
      {ShareLinkKind::Unknown, nullptr},
  };
  return table;
}

ShareLinkKind shareLinkKindOf(QStringView schemeText) {
  // Read for every line of a subscription: compared in place, not lower-cased into a copy.
  if (schemeText.isEmpty()) return ShareLinkKind::Unknown;
  // A linear walk over eight entries. Unequal lengths are ruled out before the case-insensitive
  // comparison, so "SS" finds "ss" at little cost. The entry with the empty key can't be reached,
  // since empty text has returned already.
  const QMap<QString, ShareLinkKind>& schemes = shareLinkSchemes();
  for (auto it = schemes.cbegin(); it != schemes.cend(); ++it) {
    if (it.key().size() == schemeText.size() &&
        schemeText.compare(it.key(), Qt::CaseInsensitive) == 0) {
      return it.value();
    }
  }
  return ShareLinkKind::Unknown;
}

// `schemeText` just selects the parser; the writer checks the link's own scheme again, so a text
// that names a different protocol than the link gives false.
bool parseShareLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                    const QString& schemeText, QString* refusal) {
  const ShareLinkParser parser = shareLinkParsers().value(shareLinkKindOf(schemeText), nullptr);
  return parser != nullptr && parser(link, outbounds, tags, refusal);
}

// Appends the object with no separator before it, so commas between several outbounds are the
// caller's task. False without a reason also covers kinds that have no writer.
bool writeDocumentOutbound(const QUrl& link, ShareLinkKind kind, QByteArray& objectText,
                           QString& tag, QStringList& sensitiveValues, QString* refusal) {
  const OutboundWriter write = writerFor(kind);
  if (write == nullptr) return false;
  // Both lengths are remembered so that a refusal restores the buffer and the list to what the
  // caller passed in, earlier outbounds included.
  const qsizetype mark = objectText.size();
  const qsizetype noted = sensitiveValues.size();
  JsonWriter outbound(objectText, sensitiveValues);
  if (write(link, outbound, tag, refusal)) return true;
  objectText.truncate(mark);
  sensitiveValues.resize(noted);
  return false;
}

// Answers from the writers, not from the parser table: Vmess has an entry there but gives false
// here.
bool hasShareLinkParser(ShareLinkKind kind) { return writerFor(kind) != nullptr; }

// This and the next two wrappers give the writers the ShareLinkParser signature that the table
// needs.
bool parseVlessLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags, QString* refusal) {
  return appendParsed(&writeVless, link, outbounds, tags, refusal);
}

bool parseShadowsocksLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                          QString* refusal) {
  return appendParsed(&writeShadowsocks, link, outbounds, tags, refusal);
}

bool parseHysteriaLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                       QString* refusal) {
  return appendParsed(&writeHysteria, link, outbounds, tags, refusal);
}

// Rewrites Shadowsocks links that are wholly base64 into the form with "@", because QUrl would end
// the authority at a "/" inside the base64. Every other line is parsed unchanged.
QUrl shareLinkUrl(const QString& line) {
  const qsizetype separator = line.indexOf(u"://");
  if (separator < 0 || line.left(separator).compare(u"ss", Qt::CaseInsensitive) != 0) {
    return QUrl(line, QUrl::TolerantMode);
  }
  // Standard base64 may hold "/" (and "+"), so only "?" and "#" end a legacy authority; a "/"
  // that ends it is the path before a query.
  const qsizetype start = separator + 3;
  // The nearer of "#" and "?" ends the authority, or the end of the line if neither occurs.
  qsizetype end = line.size();
  for (const QChar delimiter : {u'#', u'?'}) {
    const qsizetype at = line.indexOf(delimiter, start);
    if (at >= 0 && at < end) end = at;
  }
  QStringView authority = QStringView(line).mid(start, end - start);
  while (authority.endsWith(u'/')) authority.chop(1);
  // An "@" means that the address is already in plain text, so there is nothing to unpack.
  if (authority.isEmpty() || authority.contains(u'@')) {
    return QUrl(line, QUrl::TolerantMode);
  }
  const QString decoded =
      QString::fromUtf8(fromAnyBase64(QByteArray::fromPercentEncoding(authority.toUtf8())));
  const qsizetype at = decoded.lastIndexOf(u'@');
  // No "@" in the decoded text, or nothing before it, means this is not the expected form, and the
  // original line is kept.
  if (at <= 0) {
    return QUrl(line, QUrl::TolerantMode);
  }
  // Encoded again so that no character of the password can act as a URL delimiter; this alphabet
  // without padding has no "/", "+" or "=". The base64 of "aes-128-gcm:pw@host:8388" followed by
  // "#N" becomes the base64 of "aes-128-gcm:pw" followed by "@host:8388#N", which writeShadowsocks
  // reads through its user info branch.
  const QByteArray credentials = decoded.left(at).toUtf8().toBase64(QByteArray::Base64UrlEncoding |
                                                                    QByteArray::OmitTrailingEquals);
  return QUrl(line.left(start) + QString::fromLatin1(credentials) + u'@' + decoded.mid(at + 1) +
                  line.mid(end),
              QUrl::TolerantMode);
}

// Leaves `refusal` untouched, so a caller sees a plain false with no reason.
bool rejectShareLink(const QUrl&, QJsonArray&, QStringList&, QString*) { return false; }

// Concerns enabled TLS with enabled reality and nothing else; missing members read as disabled, so
// an empty object gives false. Otherwise it is true if "utls" isn't switched on with a JSON true
// or its fingerprint is blank.
bool lacksRealityFingerprint(const QJsonObject& tls) {
  const QJsonObject reality = tls.value(QLatin1String("reality")).toObject();
  if (!tls.value(QLatin1String("enabled")).toBool(false) ||
      !reality.value(QLatin1String("enabled")).toBool(false)) {
    return false;
  }
  const QJsonObject utls = tls.value(QLatin1String("utls")).toObject();
  return utls.value(QLatin1String("enabled")) != QJsonValue(true) ||
         utls.value(QLatin1String("fingerprint")).toString().trimmed().isEmpty();
}

void ensureRealityFingerprint(QJsonObject& tls) {
  if (!lacksRealityFingerprint(tls)) {
    return;
  }
  // toObject returns a copy, so the changed object has to be inserted again at the end. Other
  // members and a usable fingerprint survive: a disabled "utls" with "firefox" is enabled and
  // keeps "firefox".
  QJsonObject utls = tls.value(QStringLiteral("utls")).toObject();
  utls.insert(QStringLiteral("enabled"), true);
  if (utls.value(QStringLiteral("fingerprint")).toString().trimmed().isEmpty()) {
    utls.insert(QStringLiteral("fingerprint"), QStringLiteral("chrome"));
  }
  tls.insert(QStringLiteral("utls"), utls);
}

// An exact comparison: "Proxy" or " direct" is not reserved.
bool isReservedOutboundTag(const QString& tag) { return tag == u"proxy" || tag == u"direct"; }
