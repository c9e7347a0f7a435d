#pragma once

#include "logger/baseStream.h"

// The stream the entry uses for its plain "[Main]" lines; records are identical to BaseStream's.
class AppDebugStream : public BaseStream {
 public:
  explicit AppDebugStream(std::source_location location = std::source_location::current())
      : BaseStream(location) {}
  explicit AppDebugStream(std::nullptr_t) : BaseStream(nullptr) {}
  ~AppDebugStream() override;
};
