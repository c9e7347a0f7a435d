#pragma once

// Shared by the fuzz targets: the application object, input views and failure reports.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The input as owned bytes: Qt guarantees a terminating NUL that libFuzzer's buffer lacks.
QByteArray fuzzBytes(const uint8_t* data, size_t size);
// The input read as UTF-8 text (invalid sequences become replacement characters).
QString fuzzText(const uint8_t* data, size_t size);

// Runs the event loop until `done` is true or `timeoutMs` passed; returns `done()`.
bool processEventsUntil(const std::function<bool()>& done, int timeoutMs);

// Aborts unless this process sees no network interface but loopback: targets that open sockets
// run only inside the loopback-only namespace of scripts/fuzz.sh and scripts/test.sh.
void requireLoopbackOnlyNetwork();

// A broken expectation is a finding: print it and abort, so libFuzzer keeps the input.
[[noreturn]] void fuzzFailure(const char* file, int line, const char* expression);
#define FUZZ_CHECK(condition) ((condition) ? void(0) : fuzzFailure(__FILE__, __LINE__, #condition))
