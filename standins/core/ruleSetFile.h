#pragma once

// A local binary rule set as a real core opens it: a regular file (anything else at the path is
// refused before a byte is read, so a FIFO cannot hold up the start), the magic "SRS", a version
// byte it knows, then one zlib stream that ends with the file and inflates to whole rules.

#include <string>

namespace standin {

// Empty when the file at `path` can be loaded; otherwise why not ("open ...", "read ..." or
// "decode ..."), in the core's own wording.
std::string checkBinaryRuleSet(const std::string& path);

}  // namespace standin
