// The constant table of the components' texts, indexed [language, message
// id]; read through KoxGetMessage. Read-only; any thread.
#pragma once

#include <string_view>

#include "foundation/fmxZkoLocalize.h"

namespace kelvora {

extern const std::string_view KelvoraMessages[kKoxLanguageCount][kKoxMessageCount];

}  // namespace kelvora
