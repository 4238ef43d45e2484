// The platform services the server uses, gathered in one place so tests can replace any
// of them (a file system that fails, a message sink that records, a fixed clock).
//
// Platform() returns the services in effect; by default the real ones. Tests install
// others with ScopedPlatform, which restores the previous services when it goes.
//
// Thread-safety: the server runs one thread; replace services only while no call runs.
#pragma once

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/messages.h"
#include "platform/settings_store.h"

namespace qv {

struct PlatformServices {
  FileSystem* files;
  MessageSink* messages;
  SettingsStore* settings;
  Clock* clock;
};

PlatformServices& Platform();

class ScopedPlatform {
 public:
  explicit ScopedPlatform(const PlatformServices& services);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  PlatformServices saved_;
};

}  // namespace qv
