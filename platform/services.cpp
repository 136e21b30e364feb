#include "platform/services.h"

namespace korvane::platform {

namespace {
Services installed;
}

Services& services() { return installed; }
void install(const Services& set) { installed = set; }

}  // namespace korvane::platform
