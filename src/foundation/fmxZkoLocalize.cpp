// Look-up of the components' texts in the constant table.
#include "foundation/fmxZkoLocalize.h"

#include "foundation/fmxZkoLocalizeTable.h"

namespace kelvora {

std::string KoxGetMessage(TKoxLanguage Language, TKoxMessageId Id) {
  if (Id >= kKoxMessageCount) return {};
  if (Language >= kKoxLanguageCount) Language = komlEnglish;
  return std::string(KelvoraMessages[Language][Id]);
}

}  // namespace kelvora
