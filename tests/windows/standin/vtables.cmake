# Writes the stand-in runtime's vtable layouts from the published interface table.
#   cmake -DTABLE=webview2-interfaces.json -DOUT=vtables.h -DLAYOUTS=A,B -P vtables.cmake
# Each layout is an interface with its whole base chain flattened: IUnknown's three
# slots, then the oldest base's methods, ..., then the interface's own. Every slot that
# the stand-in does not implement is a stub that knows its SDK name. All interfaces'
# IIDs are written too, so that a QueryInterface can be recorded by name.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" LAYOUTS "${LAYOUTS}")
file(READ "${TABLE}" table)
string(JSON interfaces GET "${table}" interfaces)

# IID text "76eceacb-0462-4d94-ac83-423a6793775e" as a C initializer.
function(iid_initializer text out)
  string(REPLACE "-" "" hex "${text}")
  string(SUBSTRING "${hex}" 0 8 d1)
  string(SUBSTRING "${hex}" 8 4 d2)
  string(SUBSTRING "${hex}" 12 4 d3)
  set(bytes "")
  foreach(i RANGE 16 30 2)
    string(SUBSTRING "${hex}" ${i} 2 b)
    list(APPEND bytes "0x${b}")
  endforeach()
  list(JOIN bytes ", " bytes)
  set(${out} "{0x${d1}, 0x${d2}, 0x${d3}, {${bytes}}}" PARENT_SCOPE)
endfunction()

set(body "")
string(JSON count LENGTH "${interfaces}")
math(EXPR last "${count} - 1")
set(all "")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${interfaces}" ${i})
  string(JSON iid GET "${interfaces}" ${name} iid)
  iid_initializer(${iid} init)
  string(APPEND all "    {\"${name}\", ${init}},\n")
endforeach()
string(APPEND body "inline const NamedIid kInterfaces[] = {\n${all}};\n\n")

set(index 0)
set(layout_list "")
foreach(top ${LAYOUTS})
  # the chain, oldest first
  set(chain "")
  set(name ${top})
  while(NOT name STREQUAL "IUnknown")
    list(PREPEND chain ${name})
    string(JSON name GET "${interfaces}" ${name} base)
  endwhile()
  set(slots "\"IUnknown.QueryInterface\", \"IUnknown.AddRef\", \"IUnknown.Release\"")
  set(stubs "nullptr, nullptr, nullptr")
  set(slot 3)
  foreach(member ${chain})
    string(JSON methods GET "${interfaces}" ${member} methods)
    string(JSON n LENGTH "${methods}")
    if(n GREATER 0)
      math(EXPR m_last "${n} - 1")
      foreach(m RANGE ${m_last})
        string(JSON method GET "${methods}" ${m})
        string(APPEND slots ",\n    \"${member}.${method}\"")
        string(APPEND stubs ",\n    reinterpret_cast<void*>(&notImplemented<${index}, ${slot}>)")
        math(EXPR slot "${slot} + 1")
      endforeach()
    endif()
  endforeach()
  list(TRANSFORM chain PREPEND "\"")
  list(TRANSFORM chain APPEND "\"")
  list(JOIN chain ", " chain_text)
  string(APPEND body "inline const char* const kSlots${index}[] = {\n    ${slots}};\n")
  string(APPEND body "inline const char* const kChain${index}[] = {${chain_text}};\n")
  string(APPEND body "inline void* const kStubs${index}[] = {\n    ${stubs}};\n\n")
  string(APPEND layout_list "    {\"${top}\", kSlots${index}, kStubs${index}, ${slot}, kChain${index}, sizeof kChain${index} / sizeof *kChain${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated at build time from webview2-interfaces.json by vtables.cmake.
#pragma once

#include <windows.h>

namespace standin::generated {

struct NamedIid {
  const char* name;
  IID iid;
};

// Defined by the stand-in: the body of every slot it leaves unimplemented.
template <int Layout, int Slot>
HRESULT STDMETHODCALLTYPE notImplemented(void* self);

${body}struct Layout {
  const char* name;
  const char* const* slots;  // \"Interface.Method\", in vtable order
  void* const* stubs;
  int count;
  const char* const* chain;  // the interfaces this layout answers for, oldest first
  int chainLength;
};

inline const Layout kLayouts[] = {
${layout_list}};

}  // namespace standin::generated
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
