/*
 * Anchors the stream's virtual destructor here; the base destructor writes the record.
 */
#include "logger/appDebugStream.h"

AppDebugStream::~AppDebugStream() = default;
