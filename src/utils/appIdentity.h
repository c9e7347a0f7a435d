#pragma once

#include "buildConfig.h"

// Who the program is. Every component that needs a name, a version or the application id takes
// it from here, never from the application object, so the values hold before it exists.
namespace AppIdentity {

inline constexpr char kOrganizationName[] = "tavlo";
inline constexpr char kApplicationName[] = "tavlo";
inline constexpr char kVersion[] = "1.6.2";
inline constexpr int kVersionCode = 900;
inline constexpr char kDisplayName[] = "Tavlo VPN";
inline constexpr char kApplicationId[] = "com.tavlo.app";
// Source revision the build was configured from (40 lower-case hex digits).
inline constexpr const char* kBuildRevision = BuildConfig::kBuildRevision;

}  // namespace AppIdentity
