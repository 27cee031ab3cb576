// Module descriptors of the conversion and string modules that have one but
// hold no global heap pointers, declare no record types and export no
// commands: their lists are empty and shared (registration reads them but
// writes only behind record marks, and these lists have none).
#pragma once
#include "qub230m/memory.h"

namespace conv {

inline uint32_t noGlobals[] = {ZRT_PL_END};
inline ZRT_PROC noCommands[] = {nullptr};
inline const char* noCommandNames[] = {nullptr};

constexpr ZRT_ModuleDesc PlainDescriptor(const char* name) {
  return ZRT_ModuleDesc{nullptr, nullptr, name, noGlobals, noCommands, noCommandNames, nullptr};
}

}  // namespace conv
