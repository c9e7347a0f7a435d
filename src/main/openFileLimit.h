#pragma once

#include <sys/resource.h>

#include <functional>

// The desktop hands a session the soft limit of 1,024 open files, which the proxy core running
// in this process shares: a burst of connections through it would fail to dial long before the
// hard limit. Start-up raises the soft limit to the hard one; a failure leaves one record.
// `setLimit` stands in for setrlimit(RLIMIT_NOFILE, ...) in tests. True when the soft limit
// equals the hard one afterwards.
bool raiseOpenFileLimit(const std::function<int(const rlimit&)>& setLimit = {});
