#pragma once

// A local binary rule set as a real core opens it: the magic "SRS", a version byte it knows, then
// one zlib stream that inflates to its end.

#include <string>

namespace standin {

// Empty when the file at `path` can be loaded; otherwise why not ("open ...", "read ..." or
// "decode ..."), in the core's own wording.
std::string checkBinaryRuleSet(const std::string& path);

}  // namespace standin
