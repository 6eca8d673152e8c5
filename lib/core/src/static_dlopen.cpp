// The static program loads no shared objects: the one library routine that could (ICU's loader of
// plug-ins, which its build leaves without callers) is linked to this refusal instead of the C
// library's loader, which would need the build machine's shared libraries at run time.
#include <dlfcn.h>

extern "C" void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }
