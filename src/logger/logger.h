#pragma once

#include "logger/baseStream.h"

// The stream components use for their diagnostic lines; records are identical to BaseStream's.
class Logger : public BaseStream {
 public:
  explicit Logger(std::source_location location = std::source_location::current())
      : BaseStream(location) {}
  explicit Logger(std::nullptr_t) : BaseStream(nullptr) {}
  ~Logger() override;
};
