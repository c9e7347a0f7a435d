// Compiled into every program that links the core (an interface source of the `singbox` target).
// The bridge refers to `start` and `stop` weakly, so that programs without the core still link;
// the toolchain links with --as-needed, which drops a library that only weak references use.
// These strong references keep singbox.so among the program's needed libraries.
extern "C" char* start(const char* configuration);
extern "C" char* stop(void);

namespace {
[[maybe_unused]] __attribute__((used)) void* const kLinkedCoreExports[] = {
    reinterpret_cast<void*>(&start), reinterpret_cast<void*>(&stop)};
}  // namespace
