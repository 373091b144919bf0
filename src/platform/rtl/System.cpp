/*
 * Names an object's dynamic type without its namespaces, by demangling the type name and cutting
 * its qualifiers.
 */
#include "rtl/System.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kelvora {

std::string KoxTypeName(const std::type_info& info) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : info.name();
  // Keep the last component of a qualified name; template arguments stay.
  size_t cut = std::string::npos;
  // Colons inside angle brackets don't count: kelvora::TSet<kelvora::E> gives TSet<kelvora::E>.
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<')
      ++depth;
    else if (name[i] == '>')
      --depth;
    else if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':')
      cut = i + 1;
  }
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// During construction or destruction this names the class whose constructor or destructor is
// running.
std::string TObject::ClassName() const { return KoxTypeName(typeid(*this)); }

}  // namespace kelvora
