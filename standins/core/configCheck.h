#pragma once

// What a real core refuses before it starts anything: unknown members and wrong types, outbound
// types the program never writes, values the core does not implement, duplicate tags and names
// that point at nothing (outbounds, DNS servers, rule sets, rule-set files), and rule-set files a
// core cannot load.

#include <string>

#include "miniJson.h"

namespace standin {

// Shadowsocks methods a real core implements.
bool isKnownShadowsocksMethod(const std::string& method);

// Empty when the document can be started; otherwise why not, in the core's own wording.
std::string checkDocument(const Json& document);

}  // namespace standin
