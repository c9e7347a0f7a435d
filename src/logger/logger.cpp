/*
 * Holds Logger's out-of-line destructor, so its vtable is emitted only here.
 */
#include "logger/logger.h"

Logger::~Logger() = default;
