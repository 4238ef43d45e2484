/*
 * Holds one process-wide set of service pointers, which ScopedPlatform swaps and restores.
 */
#include "platform/platform.h"

namespace qv {

PlatformServices& Platform() {
  static PlatformServices services{PosixFileSystem(), StderrMessageSink(), IniSettingsStore(),
                                   SystemClock()};
  return services;
}

// saved_ is copied before the body overwrites the set; nested scopes must end in reverse order.
ScopedPlatform::ScopedPlatform(const PlatformServices& services) : saved_(Platform()) {
  Platform() = services;
}

ScopedPlatform::~ScopedPlatform() { Platform() = saved_; }

}  // namespace qv
