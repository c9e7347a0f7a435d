#pragma once

#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

// Sensitive values are the string values of the members named "server", "password", "uuid",
// "private_key", "secret" or "token" (whole key, any letter case) found anywhere in a JSON value,
// except the words true, false and null. Every record is redacted against all values registered
// at the moment it is written.

// Adds the value's sensitive values for the rest of the process (the controller secret).
void registerSensitiveValues(const QJsonValue& value);

// Makes the value's sensitive values the whole content of `scope`, replacing what the scope held
// (an empty value empties it). The holders of node lists use one scope each, so the set follows
// what the program currently holds instead of growing with every refresh.
void replaceSensitiveValues(const QString& scope, const QJsonValue& value);

// The same, for values gathered beforehand with isSensitiveMember (a producer that writes the
// members itself need not have them read back); a value may occur more than once.
void replaceSensitiveValues(const QString& scope, QStringList values);
// The same for several such lists, each kept as it is: a list that is the same (shared) list as
// one registered elsewhere is matched once, and moving it between scopes costs no rebuild.
void replaceSensitiveValues(const QString& scope, QList<QStringList> lists);
// Builds the matching of `values` ahead, on the calling thread, for when this list is
// registered: a large list then costs no record any wait. Registering without it is as safe.
// The matcher is kept only while the list is also held elsewhere (registered, or in a result on
// its way to be). Returns the list to hold and register: `values`, or an equal list that has a
// matcher already (a refresh that brings the same nodes), so one copy and one matcher serve both.
// `epoch`: the value of preparedSensitiveValuesEpoch() when the work began (0: now); a matcher
// whose work began before dropPreparedSensitiveValues() is not kept, nor one whose background job
// was asked to stop meanwhile (the building ends then).
QStringList prepareSensitiveValues(const QStringList& values, quint64 epoch = 0);
quint64 preparedSensitiveValuesEpoch();
// How many matchers built ahead are kept and not registered yet (tests).
qsizetype preparedSensitiveValueListCount();
// How many matchers are kept, registered or built ahead (tests). Those of lists no longer
// registered go with the next record.
qsizetype sensitiveValueMatcherCount();
// Drops the matchers built ahead for lists not registered (a sign-out: they hold the last
// account's node secrets) and refuses those still being built.
void dropPreparedSensitiveValues();
// The value's sensitive values.
QSet<QString> sensitiveValuesOf(const QJsonValue& value);
// Whether a string member is one of the sensitive values described above.
bool isSensitiveMember(QStringView key, QStringView value);
bool isSensitiveMember(QLatin1StringView key, QStringView value);

// The distinct values registered over all scopes.
qsizetype registeredSensitiveValueCount();

// The text with registered values, share links, the user-info of URLs, bearer credentials, JSON
// web tokens, key-value secrets (also "token=" in URLs), public IPv4 and public IPv6 addresses
// replaced by markers. Registered values are never replaced inside the record prefix and its tags,
// a JSON key or a JSON token other than a string value, so every record stays readable.
QString redactLogText(const QString& text);

// An address as a log line shows it: encoded, with its user name and password removed by QUrl
// itself, whatever form they take in the text (a quote, "//user:pass@host"). The record is
// redacted as well; this keeps credentials out where the address is known to be one.
QString loggableUrl(const QUrl& url);
// The same for an address read from the wire (a Location header), parsed tolerantly.
QString loggableUrl(const QByteArray& encoded);
